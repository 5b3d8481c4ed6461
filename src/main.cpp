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
#include "platform/allocator_setup.hpp"
#include "platform/asio.hpp"
#include "platform/file_limit.hpp"
#include "platform/flags.hpp"
#include "platform/heap_trim.hpp"
#include "platform/io_pool.hpp"
#include "platform/log_if_thrown.hpp"
#include "platform/stop_queue.hpp"
#include "platform/task_counter.hpp"
#include "server/app.hpp"
#include "server/socks5/client_mode.hpp"

int main(int argc, char** argv) {
  using namespace ferry;
  if (argc > 0) applyAllocatorSetting(argv);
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
    log::printStdout(fmt::format("ferry {} built {}\n", buildGitHash(), buildTime()));
    return 0;
  }

  const FileLimit files = raiseFileLimit();
  if (action == "client") return runClientMode(clientFlags);
  if (testOnly) return runConfigTest(configFilePath);

  const Config& c = Cfg(configFilePath);
  int fd = SetupLogger(c);
  warnConfigProblems(configFilePath, c);
  log::defaultLogger().debug("open files limit", {{"soft", static_cast<std::int64_t>(files.soft)},
                                                   {"hard", static_cast<std::int64_t>(files.hard)}});

  // One io_context per usable core; the node accepts on each of them, client mode hands
  // connections to them in turn.
  IoPool pool(usableCores());
  pool.start();

  StopQueue stop(pool.main().get_executor());
  asio::signal_set signals(pool.main(), SIGINT);
  std::function<void(const error_code&, int)> onSignal = [&](const error_code& ec, int sig) {
    if (ec) return;
    stop.tryPut(sig);  // a signal that finds the queue full is dropped
    signals.async_wait(onSignal);
  };
  signals.async_wait(onSignal);

  std::unique_ptr<App> app = NewApp(c, stop, pool);
  // Idle relay buffers go after a quiet half second (see heap_trim.hpp).
  auto trimEnded = logIfThrown("heap trim loop ended:", [](std::string_view t) { FERRY_LOG(t); });
  asio::co_spawn(pool.main(),
                 trimHeapLoop(std::chrono::milliseconds(500), pool.contexts(),
                              [&app] { return app->bufferPool.trim(0) + app->udpBatchPool.trim(0); }),
                 std::move(trimEnded));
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
  // budget of its own. Without a registration service this returns at once.
  app->FinishPush(std::chrono::steady_clock::now() + std::chrono::seconds(10) + std::chrono::milliseconds(500));
  if (fd != STDOUT_FILENO) ::close(fd);
  // Relays still running end with the process.
  std::_Exit(0);
}
