// NoPermissionBypass: for tests that need a folder the program cannot read. Root reads every
// folder whatever its permissions, through two capabilities; this takes them from the calling
// thread's effective set while the object lives, and gives them back when it goes. Threads
// started meanwhile inherit the lowered set. Capabilities belong to a thread, so nothing else in
// the process is touched; lowering the effective set needs no privilege, and raising it again
// only what the permitted set already holds. As another user the program has no such rights and
// this does nothing.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace base {

class NoPermissionBypass {
 public:
  NoPermissionBypass() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;
    if (syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct data[2] = {saved_[0], saved_[1]};
    data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    lowered_ = syscall(SYS_capset, &header_, data) == 0;
  }
  ~NoPermissionBypass() {
    if (lowered_) syscall(SYS_capset, &header_, saved_);
  }
  NoPermissionBypass(const NoPermissionBypass&) = delete;
  NoPermissionBypass& operator=(const NoPermissionBypass&) = delete;

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool lowered_ = false;
};

}  // namespace base
