// ferry: a VLESS-over-WebSocket proxy node (server mode) and a local SOCKS5 client (client mode).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <thread>
#include <vector>

#include "global/config.hpp"
#include "global/config_check.hpp"
#include "global/logger.hpp"
#include "platform/asio.hpp"
#include "platform/file_limit.hpp"
#include "platform/flags.hpp"
#include "platform/heap_stats.hpp"
#include "platform/heap_trim.hpp"
#include "platform/io_pool.hpp"
#include "platform/log_if_thrown.hpp"
#include "platform/stop_queue.hpp"
#include "platform/task_counter.hpp"
#include "platform/toolchain.hpp"
#include "server/app.hpp"
#include "server/socks5/client_mode.hpp"

namespace {

// SIGHUP, as logrotate's postrotate and `systemctl reload` send it: LogFile is opened again (a
// rotation moved the old one away) and a report is made now, so the admitted users are the
// registration service's of this moment.
void watchHangup(boost::asio::signal_set& hangups, ferry::App& app, int fd) {
  hangups.async_wait([&hangups, &app, fd](const ferry::error_code& ec, int) {
    if (ec) return;
    const int now = ferry::ReopenLogFile(app.settings, fd);
    FERRY_LOG("SIGHUP:", app.cfg->LogFile.empty() ? "no log file to reopen," : "log file reopened,",
              app.cfg->RegisterUrl.empty() ? "no registration service to report to" : "reporting now");
    app.PushNow();
    watchHangup(hangups, app, now);
  });
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ferry;
  TaskGuard mainTask;

  FlagSet flags(argc > 0 ? argv[0] : "ferry");
  const std::string& action = flags.addString("action", "run", "动作参数,可选值: run, install,uninstall,info,client");
  const std::string& configFilePath = flags.addString("config", "config.toml", "配置文件路径");
  const std::string& installMode = flags.addString("mode", "single", "安装命令的模式参数");
  const bool& testOnly = flags.addBool("test", "check the configuration: print the settings and every problem, exit 1 on any");
  const bool& showVersion = flags.addBool("version", "print the build revision and time, and exit");
  ClientFlags clientFlags = addClientFlags(flags);
  parseFlagsOrExit(flags, argc, argv);
  (void)installMode;
  if (showVersion) {
    log::printStdout(fmt::format("ferry {} built {} by {}, heap: {}\n", buildGitHash(), buildTime(), compilerName(),
                                 heapAllocatorName()));
    return 0;
  }

  const FileLimit files = raiseFileLimit();
  if (action == "client") return runClientMode(clientFlags);
  if (testOnly) return runConfigTest(configFilePath);

  // The node's: SIGUSR1 and SIGUSR2 mean nothing to it, and their default would end it; SIGHUP,
  // until the node handles it (see watchHangup), is dropped for the same reason.
  std::signal(SIGUSR1, SIG_IGN);
  std::signal(SIGUSR2, SIG_IGN);
  std::signal(SIGHUP, SIG_IGN);

  // The configuration is read once, here, and every setting parsed from it once: the App gets its
  // own copy. The lines about values that could not be used go to the logs once they are set up.
  const Settings settings = makeSettings(loadConfig(configFilePath));
  int fd = SetupLogger(settings);
  warnConfigProblems(configFilePath, settings);
  logSettingLines(settings);
  log::defaultLogger().debug("open files limit", {{"soft", static_cast<std::int64_t>(files.soft)},
                                                   {"hard", static_cast<std::int64_t>(files.hard)}});

  // One io_context per usable core; the node accepts on each of them, client mode hands
  // connections to them in turn.
  IoPool pool(usableCores());
  pool.start();

  StopQueue stop(pool.main().get_executor());
  // SIGINT and SIGTERM (what kill, docker stop and service managers send) make the same stop.
  asio::signal_set signals(pool.main(), SIGINT, SIGTERM);
  std::function<void(const error_code&, int)> onSignal = [&](const error_code& ec, int sig) {
    if (ec) return;
    stop.tryPut(sig);  // a signal that finds the queue full is dropped
    signals.async_wait(onSignal);
  };
  signals.async_wait(onSignal);

  std::unique_ptr<App> app = NewApp(settings, stop, pool);
  // Idle relay buffers go after a quiet half second (see heap_trim.hpp).
  auto trimEnded = logIfThrown("heap trim loop ended:", [](std::string_view t) { FERRY_LOG(t); });
  asio::co_spawn(pool.main(),
                 trimHeapLoop(std::chrono::milliseconds(500), pool.contexts(),
                              [&app] { return app->bufferPool.trim(0) + app->udpBatchPool.trim(0); }),
                 std::move(trimEnded));
  asio::signal_set hangups(pool.main(), SIGHUP);
  watchHangup(hangups, *app, fd);
  app->PushNode();
  app->PrintVLESSConnectionURLS();
  std::thread server([&app] {
    TaskGuard task;
    app->Run();
  });
  // Start-up ends when the front listens (a listen failure ends the process from the server
  // thread). An interrupt that came earlier waits in the stop queue until then, so the stop
  // always finds a listener to close and the log always reads start, then stop.
  app->svr->waitListened();

  stop.takeBlocking();
  app->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  server.join();  // the shutdown closed the listener: Run has returned or is about to
  // The traffic since the last report goes out before the process ends: the final push has a
  // budget of its own. Without a registration service only the state file is written.
  app->FinishPush(std::chrono::steady_clock::now() + std::chrono::seconds(10) + std::chrono::milliseconds(500));
  if (log::output() != STDOUT_FILENO) ::close(log::output());
  std::_Exit(0);
}
