#pragma once

// Work handed to another thread through Qt's event queues. The queues' own locking is invisible
// to ThreadSanitizer (the system's Qt is not built with it), so in a build with the sanitizer the
// sender marks the hand-over before posting and the work takes it before touching anything it
// was given. Elsewhere both are nothing.

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace Kavro::HandOver {

namespace detail {
inline char queues;
}

// Before posting work to another thread.
inline void send()
{
#if defined(__SANITIZE_THREAD__)
    __tsan_release(&detail::queues);
#endif
}

// First thing in work posted from another thread.
inline void receive()
{
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(&detail::queues);
#endif
}

}  // namespace Kavro::HandOver
