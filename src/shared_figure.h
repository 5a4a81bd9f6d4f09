// Figures that one thread writes while another may read them: a worker's
// statistics and histograms, which main reads for the progress line and the
// metrics while the worker runs. Each has exactly one writer, so a store
// needs no locked instruction: a plain read of the writer's own value and an
// atomic store. std::atomic_ref gives the reader and the writer atomic access
// to a plain field, so the records stay plain and can be merged by copy.
#pragma once

#include <atomic>
#include <type_traits>

template <class T>
inline T loadRelaxed(const T& figure) {
  // atomic_ref needs a non-const referent; a load never writes through it.
  return std::atomic_ref<T>(const_cast<T&>(figure)).load(std::memory_order_relaxed);
}

// A load that sees what the writer stored before its release store.
template <class T>
inline T loadAcquire(const T& figure) {
  return std::atomic_ref<T>(const_cast<T&>(figure)).load(std::memory_order_acquire);
}

template <class T>
inline void storeRelaxed(T& figure, std::type_identity_t<T> value) {
  std::atomic_ref<T>(figure).store(value, std::memory_order_relaxed);
}

// A store that publishes what the writer stored before it: a reader that
// loads it with acquire (or after an acquire fence) sees those stores too.
template <class T>
inline void storeRelease(T& figure, std::type_identity_t<T> value) {
  std::atomic_ref<T>(figure).store(value, std::memory_order_release);
}

// Takes the figure and leaves `value` in its place, for a reader that resets
// what it read (the interval's maximum).
template <class T>
inline T exchangeAcqRel(T& figure, std::type_identity_t<T> value) {
  return std::atomic_ref<T>(figure).exchange(value, std::memory_order_acq_rel);
}
