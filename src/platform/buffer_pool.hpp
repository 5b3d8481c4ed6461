#pragma once
// A pool of fixed-size byte buffers shared by all sessions. Buffers come back on every way out
// through PooledBuffer's destructor. The pool keeps at most `maxCached` idle buffers, so memory
// returns to the system after a burst of sessions.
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
  explicit BufferPool(std::size_t bufferSize, std::size_t maxCached = 256)
      : size_(bufferSize), maxCached_(maxCached) {}
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A buffer of bufferSize() bytes: a cached one if any, otherwise a new zero-filled one.
  PooledBuffer get() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        auto b = std::move(free_.back());
        free_.pop_back();
        return PooledBuffer(this, std::move(b), size_);
      }
    }
    return PooledBuffer(this, std::make_unique<std::uint8_t[]>(size_), size_);
  }
  std::size_t bufferSize() const { return size_; }
  std::size_t cached() const {
    std::lock_guard lock(mu_);
    return free_.size();
  }

 private:
  friend class PooledBuffer;
  void put(std::unique_ptr<std::uint8_t[]> b) {
    std::lock_guard lock(mu_);
    if (free_.size() < maxCached_) free_.push_back(std::move(b));
  }

  const std::size_t size_;
  const std::size_t maxCached_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<std::uint8_t[]>> free_;
};

inline void PooledBuffer::release() {
  if (data_ && pool_) pool_->put(std::move(data_));
  data_.reset();
}

}  // namespace ferry
