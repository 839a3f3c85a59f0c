#include "varim/naming/private_area.h"

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>

#include "varim/kospbridge/kosp_bridge.h"
#include "varim/naming/eq_ens.h"
#include "varim/naming/monitor.h"
#include "varim/naming/resolver.h"
#include "varim/transport/epics.h"

namespace {

// The SIGPIPE line is prepared when the handler is installed, so the
// handler itself only does async-signal-safe work: time(), arithmetic, an
// atomic load and one write().
constexpr char sigpipe_tail[] = "SIGPIPE              Received and ignored SIGPIPE signal\n";

// The local time's offset from UTC (seconds east), as the time-zone rules in
// force at install give it for the ten years that follow: the offset at
// install and each later change with the instant it takes effect. The
// handler looks the offset up by the time of its line (the time-zone code
// itself takes locks, which a handler must not). Two tables: an install
// fills the one the handler does not read and then publishes it.
struct OffsetTable {
    static constexpr int max_changes = 64;
    long offset = 0;
    int changes = 0;
    long at[max_changes] = {};
    long offset_from[max_changes] = {};
};
OffsetTable offset_tables[2];
std::atomic<int> offset_table_read{0};
static_assert(std::atomic<int>::is_always_lock_free, "read in a signal handler");
std::mutex offset_install_mutex;

long utc_offset_at(long seconds)
{
    const std::time_t t = seconds;
    std::tm local{};
    return localtime_r(&t, &local) != nullptr ? local.tm_gmtoff : 0;
}

void learn_utc_offsets(OffsetTable& table, long from)
{
    constexpr long day = 86400;
    constexpr long horizon = 10 * 366 * day;
    table.offset = utc_offset_at(from);
    table.changes = 0;
    long current = table.offset;
    for (long t = from; t < from + horizon && table.changes < OffsetTable::max_changes; t += day) {
        const long next = utc_offset_at(t + day);
        if (next == current) continue;
        // The change lies in (t, t + day]: its first second.
        long low = t, high = t + day;
        while (high - low > 1) {
            const long mid = low + (high - low) / 2;
            (utc_offset_at(mid) == current ? low : high) = mid;
        }
        table.at[table.changes] = high;
        table.offset_from[table.changes] = next;
        ++table.changes;
        current = next;
    }
}

long utc_offset_now(long now)
{
    const OffsetTable& table = offset_tables[offset_table_read.load(std::memory_order_acquire)];
    long offset = table.offset;
    for (int i = 0; i < table.changes && now >= table.at[i]; ++i) offset = table.offset_from[i];
    return offset;
}

char* put_digits(char* p, long value, int width)
{
    for (int i = width - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return p + width;
}

// "%Y-%m-%dT%H:%M:%S" of a local time given as seconds, by arithmetic.
char* put_local_time(char* p, long seconds)
{
    long days = seconds / 86400;
    long rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01.
    days += 719468;
    const long era = (days >= 0 ? days : days - 146096) / 146097;
    const long doe = days - era * 146097;
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long year = yoe + era * 400;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long mp = (5 * doy + 2) / 153;
    const long day = doy - (153 * mp + 2) / 5 + 1;
    const long month = mp < 10 ? mp + 3 : mp - 9;
    if (month <= 2) ++year;
    p = put_digits(p, year, 4);
    *p++ = '-';
    p = put_digits(p, month, 2);
    *p++ = '-';
    p = put_digits(p, day, 2);
    *p++ = 'T';
    p = put_digits(p, rest / 3600, 2);
    *p++ = ':';
    p = put_digits(p, rest / 60 % 60, 2);
    *p++ = ':';
    return put_digits(p, rest % 60, 2);
}

}  // namespace

void sig_handler(int)
{
    const int saved_errno = errno;
    char line[128];
    const long now = static_cast<long>(time(nullptr));
    char* p = put_local_time(line, now + utc_offset_now(now));
    *p++ = ' ';
    std::memcpy(p, sigpipe_tail, sizeof sigpipe_tail - 1);
    p += sizeof sigpipe_tail - 1;
    ssize_t unused = write(STDERR_FILENO, line, static_cast<std::size_t>(p - line));
    (void)unused;
    errno = saved_errno;
}

namespace varim {

PrivateArea* private_area_ptr = nullptr;

std::string getexecname()
{
    std::ifstream comm("/proc/" + std::to_string(::getpid()) + "/comm");
    std::string name;
    if (!comm || !std::getline(comm, name)) return {};
    if (name.size() > 16) name.resize(16);
    return name;
}

void pmod_init()
{
    kosp_init();
    epics_init();
}

void pmod_fini()
{
    kosp_fini();
    epics_fini();
}

PrivateArea* PrivateArea::get()
{
    static PrivateArea area;
    return &area;
}

int PrivateArea::install_sigpipe_handler()
{
    {
        std::lock_guard<std::mutex> lock(offset_install_mutex);
        tzset();
        const int unread = 1 - offset_table_read.load(std::memory_order_relaxed);
        learn_utc_offsets(offset_tables[unread], static_cast<long>(std::time(nullptr)));
        offset_table_read.store(unread, std::memory_order_release);
    }
    struct sigaction action {};
    action.sa_handler = sig_handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGALRM);
    return sigaction(SIGPIPE, &action, nullptr);
}

PrivateArea::PrivateArea()
{
    std::string path = getexecname();
    const auto slash = path.rfind('/');
    program_name = slash == std::string::npos ? path : path.substr(slash + 1);
    pmod_init();
    install_sigpipe_handler();
    try {
        ens = std::make_unique<eq_ens>();
        resolver = std::make_unique<Resolver>(ens.get());
    } catch (...) {
        resolver.reset();
        ens.reset();
        pmod_fini();
        throw;
    }
}

PrivateArea::~PrivateArea()
{
    // Every server connection lets go of its kosp links before kosp stops;
    // new deliveries find no monitor meanwhile, and those under way are done
    // with theirs first. The monitors that they and the connection threads
    // let go of last end on the reaper, which is waited for.
    kosp_events_open(false);
    resolver.reset();
    await_monitor_ends();
    ens.reset();
    pmod_fini();
}

}  // namespace varim
