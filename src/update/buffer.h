// A byte buffer that grows in place. Large blocks grow through realloc, which
// the C library carries out by remapping pages instead of copying them, so
// holding a whole package costs about its size even while it grows (a
// std::vector would briefly hold the old and the new block).
// Thread rules: a plain value.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <utility>

namespace update {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ~ByteBuffer() { std::free(data_); }
  ByteBuffer(ByteBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    return *this;
  }
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  // False, with the buffer unchanged, when memory runs out.
  bool append(const void* bytes, size_t length) {
    if (length > capacity_ - size_) {
      size_t wanted = capacity_ == 0 ? 64 * 1024 : capacity_;
      while (wanted - size_ < length) wanted *= 2;
      void* grown = std::realloc(data_, wanted);
      if (grown == nullptr) return false;
      data_ = static_cast<uint8_t*>(grown);
      capacity_ = wanted;
    }
    if (length > 0) std::memcpy(data_ + size_, bytes, length);
    size_ += length;
    return true;
  }

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  std::span<const uint8_t> bytes() const { return {data_, size_}; }
  operator std::span<const uint8_t>() const { return bytes(); }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace update
