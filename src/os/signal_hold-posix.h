#pragma once

#include <string>

namespace png2jpg {

/// While one lives, SIGIO is ignored rather than ending the process: the
/// signal by which the kernel tells a lease's holder that another program
/// wants the file, whose holder asks instead whether the lease still
/// stands. The handling is the process's, not a thread's: the first that
/// lives sets it and the last puts back what was there before, so that
/// the leases of files written at once on several threads, and the holds,
/// never put back each other's, and a lease taken under a hold costs no
/// call. Throws where the handling cannot be set ("sigaction(path)").
class LeaseBreaksIgnored {
 public:
  explicit LeaseBreaksIgnored(const std::string& path);
  ~LeaseBreaksIgnored();
  LeaseBreaksIgnored(const LeaseBreaksIgnored&) = delete;
  LeaseBreaksIgnored& operator=(const LeaseBreaksIgnored&) = delete;
};

}  // namespace png2jpg
