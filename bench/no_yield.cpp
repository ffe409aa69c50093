// Preloaded into the player to measure its hold as it was before it gave up its time slice on
// every pass: sched_yield does nothing.
#include <sched.h>

extern "C" int sched_yield() noexcept
{
    return 0;
}
