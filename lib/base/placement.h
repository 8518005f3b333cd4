// Where a new thread of a parallel part starts. Linux starts a thread on
// its parent's processor, and on this virtual machine left it there beside
// its parent for tens of milliseconds while another processor stood idle:
// two threads of stat calls on two processors took as long as one. A
// thread moves itself first to a processor of its own, then may run
// anywhere the process may, so the scheduler stays free to move it.
//
//   base::Placement place = base::Placement::Here();   // in the parent
//   std::thread t([&] { place.Enter(1); Work(); });    // the next processor
#pragma once

#include <sched.h>

#include <cstddef>
#include <vector>

namespace base {

class Placement {
 public:
  // The processors the calling thread may run on, counted from the one it
  // runs on now.
  static Placement Here();

  // Moves the calling thread to the n-th of those processors after the
  // parent's (around again past the last), then gives it back all of them.
  // Does nothing when the process may use one processor, or when the
  // kernel refuses.
  void Enter(size_t n) const;

 private:
  cpu_set_t mask_;
  std::vector<int> cpus_;  // in the mask, from the one after the parent's
};

}  // namespace base
