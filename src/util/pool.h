// A small fixed pool of worker threads shared by the whole process, for per-frame parallel work
// (colour-conversion bands, JPEG tiles). Starting threads per frame costs about as much as the
// work itself, so the threads are made once and kept.
#pragma once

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

  // The process-wide pool: one worker per logical processor, at most 8, started on first use.
  static WorkerPool& shared();

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

}  // namespace util
