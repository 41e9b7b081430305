// A small fixed pool of worker threads shared by the whole process, for per-frame parallel work
// (colour-conversion bands, JPEG tiles). Starting threads per frame costs about as much as the
// work itself, so the threads are made once and kept.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace util {

class WorkerPool {
 public:
  // threads: worker threads besides the caller (at least 0).
  explicit WorkerPool(int threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs job(0) .. job(n - 1), spread over the workers and the calling thread, and returns when
  // all n have finished. The caller works on its own jobs while it waits, so nested and
  // concurrent calls always make progress. Jobs must not throw.
  void run(int n, const std::function<void(int)>& job);

  int threads() const;

  // What the pool has done so far: calls of run() that used the workers (n > 1), and over
  // those calls the sum of workers that ran at least one job (the caller not counted). A
  // benchmark's delta over its calls tells how many workers really took part.
  struct counters {
    std::uint64_t calls = 0;
    std::uint64_t helpers = 0;
  };
  counters stats() const;

  // The process-wide pool: one worker per logical processor, at most 8, started on first use.
  static WorkerPool& shared();

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

}  // namespace util
