// Protocol numbers as distinct types, so a TSN cannot be passed where a
// stream sequence number is wanted, and the numbers that wrap compare only
// by serial-number arithmetic (RFC 1982), never by plain integer order.
//
// The wire records keep plain integers (they mirror the bytes); the parts
// of the engine take and return these types, and the association converts
// at the record boundary.
#pragma once

#include <chrono>
#include <compare>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>

namespace qv::sctp {

// A number that is only ever compared for equality (a stream identifier, a
// payload protocol identifier, a verification tag).
template <class Tag, std::unsigned_integral Rep>
class StrongId {
 public:
  using rep = Rep;
  constexpr StrongId() = default;
  constexpr explicit StrongId(Rep v) : v_(v) {}
  constexpr Rep value() const { return v_; }
  friend constexpr bool operator==(StrongId, StrongId) = default;

 private:
  Rep v_ = 0;
};

// A number that wraps: TSNs (32 bits) and stream sequence numbers (16 bits).
// The comparisons are serial-number comparisons. At exactly half the number
// space ">" holds in both directions and "<" in neither, as on the wire of
// every peer we interoperate with; so these are not a strict weak order and
// must not key an ordered container.
template <class Tag, std::unsigned_integral Rep>
class SerialNumber {
 public:
  using rep = Rep;
  static constexpr Rep kHalf = Rep(Rep(1) << (std::numeric_limits<Rep>::digits - 1));

  constexpr SerialNumber() = default;
  constexpr explicit SerialNumber(Rep v) : v_(v) {}
  constexpr Rep value() const { return v_; }

  friend constexpr bool operator==(SerialNumber, SerialNumber) = default;
  friend constexpr bool operator<(SerialNumber a, SerialNumber b) {
    return (a.v_ < b.v_ && Rep(b.v_ - a.v_) < kHalf) || (a.v_ > b.v_ && Rep(a.v_ - b.v_) > kHalf);
  }
  friend constexpr bool operator>(SerialNumber a, SerialNumber b) {
    return (a.v_ < b.v_ && Rep(b.v_ - a.v_) >= kHalf) || (a.v_ > b.v_ && Rep(a.v_ - b.v_) <= kHalf);
  }
  friend constexpr bool operator<=(SerialNumber a, SerialNumber b) { return a == b || a < b; }
  friend constexpr bool operator>=(SerialNumber a, SerialNumber b) { return a == b || a > b; }

  // Steps wrap.
  constexpr SerialNumber operator+(Rep n) const { return SerialNumber(Rep(v_ + n)); }
  constexpr SerialNumber operator-(Rep n) const { return SerialNumber(Rep(v_ - n)); }
  constexpr SerialNumber& operator++() {
    ++v_;
    return *this;
  }
  constexpr SerialNumber operator++(int) {
    SerialNumber old = *this;
    ++v_;
    return old;
  }
  constexpr SerialNumber next() const { return *this + 1; }
  // The forward distance from `from` to this number, modulo the space.
  constexpr Rep distanceFrom(SerialNumber from) const { return Rep(v_ - from.v_); }

 private:
  Rep v_ = 0;
};

using Tsn = SerialNumber<struct TsnTag, uint32_t>;
using Ssn = SerialNumber<struct SsnTag, uint16_t>;
using StreamId = StrongId<struct StreamIdTag, uint16_t>;
using Ppid = StrongId<struct PpidTag, uint32_t>;
using VerificationTag = StrongId<struct VerificationTagTag, uint32_t>;

// Durations of the engine: whole milliseconds where the protocol counts in
// them, fractional ones for round-trip estimates.
using Millis = std::chrono::duration<double, std::milli>;

}  // namespace qv::sctp

template <class Tag, class Rep>
struct std::hash<qv::sctp::StrongId<Tag, Rep>> {
  size_t operator()(qv::sctp::StrongId<Tag, Rep> v) const noexcept { return std::hash<Rep>{}(v.value()); }
};
