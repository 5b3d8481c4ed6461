#pragma once
// A pool of fixed-size byte buffers shared by all sessions. Buffers come back on every way out
// through PooledBuffer's destructor. Idle buffers are cached per thread, at most
// `maxCachedPerSlot` each, and trim() lets go of those a quiet spell has not needed, so memory
// returns to the system after a burst of sessions.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace ferry {

class BufferPool;

class PooledBuffer {
 public:
  PooledBuffer() = default;
  PooledBuffer(BufferPool* pool, std::unique_ptr<std::uint8_t[]> data, std::size_t size)
      : pool_(pool), data_(std::move(data)), size_(size) {}
  PooledBuffer(PooledBuffer&& o) noexcept = default;
  PooledBuffer& operator=(PooledBuffer&& o) noexcept {
    if (this != &o) {
      release();
      pool_ = o.pool_;
      data_ = std::move(o.data_);
      size_ = o.size_;
    }
    return *this;
  }
  ~PooledBuffer() { release(); }

  std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::span<std::uint8_t> span() const { return {data_.get(), size_}; }
  explicit operator bool() const { return data_ != nullptr; }
  // Gives the buffer back now.
  void release();

 private:
  BufferPool* pool_ = nullptr;
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

class BufferPool {
 public:
  // `maxCachedPerSlot` idle buffers at most in each slot's cache.
  explicit BufferPool(std::size_t bufferSize, std::size_t maxCachedPerSlot = kDefaultCachedPerSlot)
      : size_(bufferSize), maxCached_(maxCachedPerSlot) {}
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // 16 buffers of the default 8 KiB: one bulk read's worth for each context.
  static constexpr std::size_t kDefaultCachedPerSlot = 16;

  // A buffer of bufferSize() bytes: a cached one if any, otherwise a new one (not zeroed: every
  // user writes before it reads).
  PooledBuffer get() {
    Slot& slot = mySlot();
    {
      std::lock_guard lock(slot.mu);
      if (!slot.free.empty()) {
        auto b = std::move(slot.free.back());
        slot.free.pop_back();
        if (slot.free.size() < slot.lowWater) slot.lowWater = slot.free.size();
        return PooledBuffer(this, std::move(b), size_);
      }
      slot.lowWater = 0;
    }
    return PooledBuffer(this, std::make_unique_for_overwrite<std::uint8_t[]>(size_), size_);
  }
  std::size_t bufferSize() const { return size_; }
  // Idle buffers over all slots.
  std::size_t cached() const {
    std::size_t n = 0;
    for (const Slot& slot : slots_) {
      std::lock_guard lock(slot.mu);
      n += slot.free.size();
    }
    return n;
  }
  // Frees the buffers no get() has needed since the last trim (each slot's low-water mark), down
  // to `keep` per slot; a cache that was drawn on meanwhile keeps what its sessions used. Returns
  // how many went.
  std::size_t trim(std::size_t keep) {
    std::size_t freed = 0;
    for (Slot& slot : slots_) {
      std::vector<std::unique_ptr<std::uint8_t[]>> gone;
      {
        std::lock_guard lock(slot.mu);
        const std::size_t surplus = slot.lowWater > keep ? slot.lowWater - keep : 0;
        for (std::size_t i = 0; i < surplus && !slot.free.empty(); ++i) {
          gone.push_back(std::move(slot.free.back()));
          slot.free.pop_back();
        }
        slot.lowWater = slot.free.size();
      }
      freed += gone.size();
    }
    return freed;
  }

 private:
  friend class PooledBuffer;
  // A cache per thread (each io_context has one thread), so sessions on different contexts never
  // share a lock or a cache line; the lock is only ever contended when a buffer is released on
  // another thread than the one that took it, or with more threads than slots.
  static constexpr std::size_t kSlots = 64;
  struct alignas(64) Slot {
    mutable std::mutex mu;
    std::vector<std::unique_ptr<std::uint8_t[]>> free;
    std::size_t lowWater = 0;  // fewest idle buffers since the last trim
  };
  Slot& mySlot() {
    static std::atomic<unsigned> next{0};
    thread_local const unsigned index = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return slots_[index];
  }
  void put(std::unique_ptr<std::uint8_t[]> b) {
    Slot& slot = mySlot();
    std::lock_guard lock(slot.mu);
    if (slot.free.size() < maxCached_) slot.free.push_back(std::move(b));
  }

  const std::size_t size_;
  const std::size_t maxCached_;
  Slot slots_[kSlots];
};

inline void PooledBuffer::release() {
  if (data_ && pool_) pool_->put(std::move(data_));
  data_.reset();
}

}  // namespace ferry
