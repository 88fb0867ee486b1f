#pragma once

// A slot holding one shared value that readers load without a lock while a
// writer replaces it.
//
// The slot points at an immutable cell holding the value. Store puts a new
// cell in with an atomic pointer store; Load copies the value out of the
// current cell, so a reader keeps its value alive (shared ownership) however
// often the slot is replaced afterwards, and never sees a torn value.
//
// A replaced cell is freed only once no reader can still be copying out of
// it. Readers announce themselves on one of two counters, chosen by an epoch
// that every Store flips; Store then waits for the counter of the old epoch
// to drain before freeing the old cell. A reader that registered under an
// epoch a Store has just flipped registers again before it reads the cell,
// so a reader of a cell is always counted where its replacer looks. Readers
// never block; Store waits at most for the readers already in Load, each of
// which copies one pointer. (The standard library's atomic shared pointer would do, but its
// lock bit is invisible to ThreadSanitizer.)

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>

#include "util/sync/sync.h"

namespace domain::consensusreference {

template <typename T>
class CellSlot {
 public:
  explicit CellSlot(std::shared_ptr<T> initial) : cell_(new cell{std::move(initial)}) {}
  ~CellSlot() { delete cell_.load(); }
  CellSlot(const CellSlot&) = delete;
  CellSlot& operator=(const CellSlot&) = delete;

  // The value of the current cell. Any task, any time; takes no lock.
  std::shared_ptr<T> Load() const {
    std::uint32_t epoch = epoch_.load();
    readers_[epoch].fetch_add(1);
    // Registered under an epoch that a Store flipped meanwhile: a later Store
    // would wait on the other counter, so register again under the current
    // one before touching a cell.
    while (epoch_.load() != epoch) {
      readers_[epoch].fetch_sub(1);
      epoch = epoch_.load();
      readers_[epoch].fetch_add(1);
    }
    std::shared_ptr<T> value = cell_.load()->value;
    readers_[epoch].fetch_sub(1);
    return value;
  }

  // Replaces the cell as a whole. Holders of the old value keep it; the old
  // cell is freed once the readers that may be inside it have left.
  void Store(std::shared_ptr<T> value) QEL_EXCLUDES(storeMu_) {
    util::sync::MutexLock lock(&storeMu_);
    cell* old = cell_.exchange(new cell{std::move(value)});
    const std::uint32_t oldEpoch = epoch_.load();
    epoch_.store(1 - oldEpoch);
    while (readers_[oldEpoch].load() != 0) std::this_thread::yield();
    delete old;
  }

 private:
  struct cell {
    const std::shared_ptr<T> value;
  };

  std::atomic<cell*> cell_;
  std::atomic<std::uint32_t> epoch_{0};
  mutable std::array<std::atomic<std::uint64_t>, 2> readers_{};
  // Serialises Store (one epoch flip at a time); readers never take it.
  util::sync::Mutex storeMu_;
};

}  // namespace domain::consensusreference
