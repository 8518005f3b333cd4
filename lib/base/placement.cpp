#include "base/placement.h"

namespace base {

Placement Placement::Here() {
  Placement p;
  CPU_ZERO(&p.mask_);
  if (sched_getaffinity(0, sizeof(p.mask_), &p.mask_) != 0) return p;
  int here = sched_getcpu();
  std::vector<int> all;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &p.mask_)) all.push_back(c);
  if (all.size() < 2) return p;
  size_t at = 0;
  while (at < all.size() && all[at] != here) ++at;
  if (at == all.size()) at = 0;  // moved meanwhile, or not in the mask: any order serves
  for (size_t i = 1; i <= all.size(); ++i) p.cpus_.push_back(all[(at + i) % all.size()]);
  return p;
}

void Placement::Enter(size_t n) const {
  if (cpus_.empty() || n == 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpus_[(n - 1) % cpus_.size()], &one);
  if (sched_setaffinity(0, sizeof(one), &one) != 0) return;
  (void)sched_setaffinity(0, sizeof(mask_), &mask_);
}

}  // namespace base
