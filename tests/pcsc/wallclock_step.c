/* Preloaded (LD_PRELOAD) into a test and the pcscd it starts: the wall clock
 * (gettimeofday, clock_gettime of CLOCK_REALTIME) steps forward while the
 * monotonic clock runs on, as after a suspend or an NTP step.
 *
 * MORVELA_WALLCLOCK_STEP=PERIOD_MS:SECONDS moves the wall clock SECONDS
 * forward every PERIOD_MS of monotonic time since the process started;
 * unset or malformed, the wall clock is left alone. A test finds
 * morvela_wallclock_forward() with dlsym(RTLD_DEFAULT, ...) and steps its own
 * process's wall clock at the moment it chooses. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

typedef int (*clock_gettime_fn)(clockid_t, struct timespec*);
typedef int (*gettimeofday_fn)(struct timeval*, void*);

static clock_gettime_fn real_clock_gettime;
static gettimeofday_fn real_gettimeofday;
static long long period_ns;
static long long step_s;
static long long start_ns;
static _Atomic long long forward_s;

void morvela_wallclock_forward(long long seconds)
{
    atomic_fetch_add(&forward_s, seconds);
}

static long long monotonic_ns(void)
{
    struct timespec ts;
    real_clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

__attribute__((constructor)) static void wallclock_step_init(void)
{
    real_clock_gettime = (clock_gettime_fn)dlsym(RTLD_NEXT, "clock_gettime");
    real_gettimeofday = (gettimeofday_fn)dlsym(RTLD_NEXT, "gettimeofday");
    const char* setting = getenv("MORVELA_WALLCLOCK_STEP");
    if (!setting || !real_clock_gettime || !real_gettimeofday)
        return;
    char* end = NULL;
    const long long period_ms = strtoll(setting, &end, 10);
    if (end == setting || *end != ':' || period_ms <= 0)
        return;
    const char* seconds = end + 1;
    const long long step = strtoll(seconds, &end, 10);
    if (end == seconds || *end != '\0' || step <= 0)
        return;
    start_ns = monotonic_ns();
    step_s = step;
    period_ns = period_ms * 1000000LL;
}

/* Whole seconds the wall clock is ahead now. */
static long long offset_s(void)
{
    const long long steps = period_ns == 0 ? 0 : (monotonic_ns() - start_ns) / period_ns * step_s;
    return steps + atomic_load(&forward_s);
}

int clock_gettime(clockid_t clock, struct timespec* ts)
{
    if (!real_clock_gettime)
        real_clock_gettime = (clock_gettime_fn)dlsym(RTLD_NEXT, "clock_gettime");
    const int rc = real_clock_gettime(clock, ts);
    if (rc == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE))
        ts->tv_sec += offset_s();
    return rc;
}

int gettimeofday(struct timeval* tv, void* tz)
{
    if (!real_gettimeofday)
        real_gettimeofday = (gettimeofday_fn)dlsym(RTLD_NEXT, "gettimeofday");
    const int rc = real_gettimeofday(tv, tz);
    if (rc == 0 && tv)
        tv->tv_sec += offset_s();
    return rc;
}
