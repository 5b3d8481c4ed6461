#include "server/user_rate.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace ferry {

RateBucket::RateBucket(std::int64_t bytesPerSecond)
    : rate_(static_cast<double>(bytesPerSecond)), tokens_(rate_), last_(Clock::now()) {}

RateBucket::Clock::duration RateBucket::take(std::int64_t n) {
  std::lock_guard lock(mu_);
  const Clock::time_point now = Clock::now();
  const double elapsed = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  tokens_ = std::min(rate_, tokens_ + elapsed * rate_) - static_cast<double>(n);
  if (tokens_ >= 0) return Clock::duration::zero();
  // In debt: these bytes pass once the refill has paid it back.
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(-tokens_ / rate_));
}

boost::asio::awaitable<void> pace(RateBucket& b, std::int64_t n) {
  const RateBucket::Clock::duration wait = b.take(n);
  if (wait <= RateBucket::Clock::duration::zero()) co_return;
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
  t.expires_after(wait);
  auto [ec] = co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)ec;
}

std::shared_ptr<UserRate> UserRates::of(const std::string& uid) {
  std::lock_guard lock(mu_);
  std::weak_ptr<UserRate>& slot = users_[uid];
  std::shared_ptr<UserRate> r = slot.lock();
  if (!r) {
    r = std::make_shared<UserRate>(rate_);
    slot = r;
    // Drop the users whose sessions have all gone, now and then, so the map follows the users online.
    if (users_.size() > 64 && users_.size() % 64 == 0) {
      std::erase_if(users_, [](const auto& e) { return e.second.expired(); });
    }
  }
  return r;
}

}  // namespace ferry
