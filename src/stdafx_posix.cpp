/*
 * Linux CurrentThreadNumber: the kernel's id of the calling thread, from the gettid system call.
 */
#include "stdafx.h"

#include <sys/syscall.h>
#include <unistd.h>

int32_t CurrentThreadNumber() { return static_cast<int32_t>(::syscall(SYS_gettid)); }
