// The shared pool of background threads for blocking work (media, fonts, disk), and the queue of
// long jobs that run beside it on threads of their own. Any thread, except where noted.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace bv {

class BackgroundPool {
 public:
  static BackgroundPool& shared();

  // Work runs in submission order per free thread.
  void submit(std::function<void()> work);
  // How many threads it runs.
  unsigned threads() const { return threads_; }

  BackgroundPool(const BackgroundPool&) = delete;
  BackgroundPool& operator=(const BackgroundPool&) = delete;

 private:
  explicit BackgroundPool(unsigned threads);
  void workLoop();

  struct State;
  State* state_;
  unsigned threads_;
};

// Work that holds a thread for long (a render, a mixdown) runs here on a thread of its own, so
// that the pool's threads stay free for the short reads others wait on. At most `limit` jobs run
// at once; later ones wait in order, holding no thread, and a thread that ends its job takes the
// next. The threads are detached: like the pool's, they touch only what the jobs own and the main
// queue, which is never destroyed.
class LongJobs {
 public:
  // Runs body on a new thread; throws (std::system_error) when no thread can be started.
  using StartThread = std::function<void(std::function<void()> body)>;
  using Ticket = uint64_t;

  struct Job {
    std::function<void()> work;
    // Told why, in place of work, when no thread could be started for it.
    std::function<void(const std::string& why)> unstartable;
  };

  // Long work that keeps about one processor busy and holds little memory, as a mixdown does
  // (1.3 processors and 21 MiB for an hour of sound): as many at once as the pool has threads.
  static LongJobs& shared();
  // Renders. Each decodes and encodes on threads across the processors, so a few at once already
  // keep them all busy; more only hold more frames (gigabytes each at UHD) and end no sooner.
  static LongJobs& renders();
  // How many renders run at once on this many processors (0 when the count is unknown).
  static unsigned rendersAtOnce(unsigned processors);

  explicit LongJobs(unsigned limit, StartThread startThread = detachedThread);
  LongJobs(const LongJobs&) = delete;
  LongJobs& operator=(const LongJobs&) = delete;

  // Runs job now when fewer than the limit run, else queues it; the ticket withdraws it.
  Ticket add(Job job);
  // Removes a job still waiting, which then never runs; false once it has started.
  bool withdraw(Ticket ticket);
  // How many run now, and at most.
  unsigned running() const;
  unsigned limit() const { return limit_; }

  static void detachedThread(std::function<void()> body);

 private:
  struct Waiting {
    Ticket ticket;
    Job job;
  };

  void launch(Job job);
  void runFrom(Job job);
  // The next waiting job, which keeps the slot of the one ended; none frees the slot.
  std::optional<Job> nextOrFreeSlot();

  const unsigned limit_;
  const StartThread startThread_;
  mutable std::mutex mutex_;
  std::deque<Waiting> waiting_;
  unsigned running_ = 0;
  Ticket lastTicket_ = 0;
};

}  // namespace bv
