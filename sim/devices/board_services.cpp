// Common parts of the simulated board services: the board description's sections, JSON state
// files, family locks, the measurement readings and the power cycle.
#include "devices/board_services_internal.h"

#include "devices/eeprom.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <ctime>
#include <stdexcept>

namespace fwsim::services {

json board_section(const Board& board, const char* key)
{
    std::string path = board.state_path("board.json");
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return json::object();
    // With exceptions off, a syntax error yields a discarded value, so the error thrown below can
    // name the file. A file that exists but is empty fails here too, unlike in load_state.
    json all = json::parse(read_text(path), nullptr, false);
    if (all.is_discarded() || !all.is_object())
        throw std::runtime_error(path + ": not a JSON object");
    auto it = all.find(key);
    if (it == all.end() || it->is_null())
        return json::object();
    if (!it->is_object())
        throw std::runtime_error(path + ": \"" + key + "\" is not an object");
    return *it;
}

double number_in(const json& section, const char* key, double fallback, double lo, double hi, const char* where)
{
    auto it = section.find(key);
    if (it == section.end())
        return fallback;
    // Both bounds are allowed, and the negated form also rejects NaN. An explicit null is an error
    // here, while a null section counts as absent.
    if (!it->is_number() || !(it->get<double>() >= lo && it->get<double>() <= hi))
        throw std::runtime_error(std::string("sim/board.json: ") + where + "." + key + " must be a number from "
            + std::to_string(static_cast<long long>(lo)) + " to " + std::to_string(static_cast<long long>(hi)));
    return it->get<double>();
}

json load_state(const Board& board, const char* file)
{
    std::string text = read_text(board.state_path(file));
    if (text.empty())
        return json::object();
    json state = json::parse(text, nullptr, false);
    if (state.is_discarded() || !state.is_object())
        throw std::runtime_error(board.state_path(file) + ": damaged state");
    return state;
}

// Takes no lock itself: set_readings and power_cycle hold the family's FamilyLock around the call.
void store_state(Board& board, const char* file, const json& state)
{
    write_text_atomic(board.state_path(file), state.dump());
}

// Not recursive: a second FamilyLock on the same family opens the file anew, and flock then waits
// for the first one, forever if the same thread holds it. Functions documented as running under
// the family lock must therefore not take it again.
FamilyLock::FamilyLock(const Board& board, const char* family)
{
    std::string path = board.state_path(std::string(family) + ".lock");
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0)
        throw std::runtime_error("cannot lock " + path);
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) { }
}

// Closing the descriptor releases the lock; the lock file itself stays.
FamilyLock::~FamilyLock()
{
    ::close(fd_);
}

std::uint64_t now_ms()
{
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // Widened before multiplying, since seconds times 1000 would overflow a 32-bit time_t.
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

} // namespace fwsim::services

namespace fwsim::measure {

using services::json;

namespace {

constexpr double kFullScale = 4096.0;
constexpr double kSlope = 2.573;
constexpr double kOffset = 273.0;
constexpr double kBatteryDivider = 4.616;
constexpr double kEBusDivider = 11.0;

// Truncates toward zero and clamps, because converting an out-of-range double to int is undefined.
// The limits lie one beyond INT_MAX and INT_MIN, as 2147483647.5 still truncates to a valid int.
int to_int(double v)
{
    if (std::isnan(v))
        return 0;
    if (v >= 2147483648.0)
        return INT_MAX;
    if (v <= -2147483649.0)
        return INT_MIN;
    return static_cast<int>(v);
}

// The library's conversions, on this board's reference.
struct Formulas {
    double vref;
    double mv(double count) const { return count / kFullScale * vref; }
    // At a reference of 3300, count 144 is 116.02 mV, which gives 25.5 and so 25 degrees; count
    // 143 gives 23. One count is about two degrees, so not every whole degree can be reached.
    int ts3_temperature(std::int32_t r) const { return to_int(mv(r) * kSlope - kOffset); }
    int ads_temperature(std::int32_t difference) const
    {
        // Through memory at each single-precision step, as the library does (the PC's x87
        // registers would keep more bits than a float).
        volatile float f = static_cast<float>(difference);
        // The argument is a difference of two 30-sample sums, so this is the mean per sample. It
        // resolves a thirtieth of a count, much finer than the touch-screen driver's single count.
        volatile float d = f / 30.0f;
        return to_int(mv(d) * kSlope - kOffset);
    }
    int ts3_battery(std::int32_t f, std::int32_t c) const { return to_int(f / 1000.0 * mv(c)); }
    int ads_battery(std::int32_t c) const { return to_int(mv(c) * kBatteryDivider); }
    int ts3_ebus(std::int32_t f, std::int32_t c) const { return to_int(f * mv(c)); }
    int ads_ebus(std::int32_t c) const { return to_int(mv(c) * kEBusDivider); }
};

// The count whose conversion comes nearest to `target`: an exact one if there is one (the
// smallest), else the nearest. `estimate` is the real-valued inverse.
template <class F> std::int32_t nearest_count(F convert, double estimate, double target)
{
    // The estimate ignores the truncation in `convert`, so the four counts on either side are
    // tried as well. The range check keeps base + delta inside int32 and, being negated, also
    // stops NaN and infinity before the cast.
    double base = std::floor(estimate);
    if (!(base > -2e9 && base < 2e9))
        throw std::out_of_range("value out of the converter's range");
    std::int32_t best = static_cast<std::int32_t>(base);
    double best_error = INFINITY;
    for (int delta = -4; delta <= 4; ++delta) {
        auto c = static_cast<std::int32_t>(base + delta);
        double error = std::fabs(convert(c) - target);
        // Strictly less, so that of equally good counts the smallest one tried is kept.
        if (error < best_error) {
            best = c;
            best_error = error;
        }
    }
    return best;
}

// Adds unsigned, where overflow wraps: samples from the state file can be any int32 values, and
// signed overflow would be undefined.
std::int32_t sum32(const std::int32_t* p)
{
    std::uint32_t s = 0;
    for (int i = 0; i < 30; ++i)
        s += static_cast<std::uint32_t>(p[i]);
    return static_cast<std::int32_t>(s);
}

// Second junction (samples 30 to 59) minus the first (0 to 29), the inverse of set_ads_difference.
std::int32_t ads_difference(const Readings& r)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(sum32(r.ads_temperature.data() + 30))
        - static_cast<std::uint32_t>(sum32(r.ads_temperature.data())));
}

// The ADS7846 samples for a difference of the two 30-sample sums: the first junction at a fixed
// count, the second spread evenly above it.
void set_ads_difference(Readings& r, std::int32_t difference)
{
    constexpr std::int32_t kBase = 1000;
    // Division truncates toward zero, so the remainder has the sign of the difference, and that
    // many samples move one further. For 4313, q is 143 and rem 23: 23 samples are 1144 and 7 are
    // 1143, 4313 above the first junction's 30000. For -31, one sample is 998 and 29 are 999.
    std::int32_t q = difference / 30, rem = difference % 30;
    for (int i = 0; i < 30; ++i) {
        r.ads_temperature[static_cast<std::size_t>(i)] = kBase;
        r.ads_temperature[static_cast<std::size_t>(30 + i)] = kBase + q + (i < std::abs(rem) ? (rem > 0 ? 1 : -1) : 0);
    }
}

template <std::size_t N> json array_of(const std::array<std::int32_t, N>& a)
{
    return json(std::vector<std::int32_t>(a.begin(), a.end()));
}

template <std::size_t N> void read_array(const json& j, const char* key, std::array<std::int32_t, N>& a)
{
    auto it = j.find(key);
    // An absent key leaves the array as the caller initialised it, which is zeros in readings().
    if (it == j.end())
        return;
    auto v = it->get<std::vector<std::int32_t>>();
    if (v.size() != N)
        throw std::runtime_error(std::string("sim/measure.json: ") + key + " needs " + std::to_string(N) + " values");
    std::copy(v.begin(), v.end(), a.begin());
}

// Works backwards from the configured engineering values to counts. Each estimate is the matching
// Formulas method solved for the count, so a change to one needs the same change to the other,
// here and in set_value.
Readings defaults(const Board& board)
{
    Config c = config(board);
    Readings r;
    r.ts3_battery[0] = c.battery_factor;
    r.ts3_ebus[0] = c.ebus_factor;
    r.ts3_ebus_alt[0] = c.ebus_factor;
    Formulas f{ reference(board) };
    r.ts3_temperature[2] = nearest_count([&](std::int32_t x) { return f.ts3_temperature(x); },
        (c.temperature + kOffset) / kSlope / f.vref * kFullScale, c.temperature);
    // The factor 30 turns the per-sample count into a difference of sums: 25 degrees at 3300 gives
    // an estimate of 4312.6, and 4313 is the first difference that converts to 25.
    set_ads_difference(r,
        nearest_count([&](std::int32_t x) { return f.ads_temperature(x); },
            (c.temperature + kOffset) / kSlope / f.vref * kFullScale * 30, c.temperature));
    r.ts3_battery[1] = nearest_count([&](std::int32_t x) { return f.ts3_battery(c.battery_factor, x); },
        c.battery / (c.battery_factor / 1000.0) / f.vref * kFullScale, c.battery);
    r.ads_battery = nearest_count(
        [&](std::int32_t x) { return f.ads_battery(x); }, c.battery / kBatteryDivider / f.vref * kFullScale, c.battery);
    // Both selectors start with the same factor, so one search serves both.
    std::int32_t ebus = nearest_count([&](std::int32_t x) { return f.ts3_ebus(c.ebus_factor, x); },
        c.ebus / c.ebus_factor / f.vref * kFullScale, c.ebus);
    r.ts3_ebus[1] = ebus;
    r.ts3_ebus_alt[1] = ebus;
    r.ads_ebus = nearest_count(
        [&](std::int32_t x) { return f.ads_ebus(x); }, c.ebus / kEBusDivider / f.vref * kFullScale, c.ebus);
    return r;
}

} // namespace

Config config(const Board& board)
{
    json s = services::board_section(board, "measure");
    Config c;
    c.temperature = services::number_in(s, "temperature", c.temperature, -273, 1000, "measure");
    c.battery = services::number_in(s, "battery", c.battery, 0, 100000, "measure");
    c.ebus = services::number_in(s, "ebus", c.ebus, 0, 100000, "measure");
    // The lower bound of 1 keeps the divisions in defaults() away from zero. A fraction is cut
    // off: 11.9 becomes 11.
    c.battery_factor
        = static_cast<std::int32_t>(services::number_in(s, "battery_factor", c.battery_factor, 1, 1000000, "measure"));
    c.ebus_factor
        = static_cast<std::int32_t>(services::number_in(s, "ebus_factor", c.ebus_factor, 1, 1000000, "measure"));
    return c;
}

double reference(const Board& board)
{
    eeprom::Bitmap bits = eeprom::features(board);
    // Bits count from the lowest of each byte: bit 39 is bit 7 of byte 4.
    return (bits[39 / 8] >> (39 % 8)) & 1 ? 2500.0 : 3300.0;
}

Readings readings(const Board& board)
{
    json s = services::load_state(board, services::measure_state::kFile);
    // Until something is stored, the readings are computed afresh at each call and follow changes
    // to the board description and feature bit 39. Once set_readings has written the file, the
    // stored counts apply and the "measure" section no longer affects them.
    if (s.empty())
        return defaults(board);
    Readings r;
    read_array(s, "ts3_temperature", r.ts3_temperature);
    read_array(s, "ts3_battery", r.ts3_battery);
    read_array(s, "ts3_ebus", r.ts3_ebus);
    read_array(s, "ts3_ebus_alt", r.ts3_ebus_alt);
    read_array(s, "ads_temperature", r.ads_temperature);
    r.touch_time = s.value("touch_time", 0u);
    r.ads_battery = s.value("ads_battery", 0);
    r.ads_ebus = s.value("ads_ebus", 0);
    return r;
}

// Replaces the whole record, so a caller that changes one quantity starts from readings(), as
// set_value does.
void set_readings(Board& board, const Readings& r)
{
    json s = { { "ts3_temperature", array_of(r.ts3_temperature) }, { "ts3_battery", array_of(r.ts3_battery) },
        { "ts3_ebus", array_of(r.ts3_ebus) }, { "ts3_ebus_alt", array_of(r.ts3_ebus_alt) },
        { "touch_time", r.touch_time }, { "ads_temperature", array_of(r.ads_temperature) },
        { "ads_battery", r.ads_battery }, { "ads_ebus", r.ads_ebus } };
    services::FamilyLock lock(board, "measure");
    services::store_state(board, services::measure_state::kFile, s);
}

// Changes counts only and keeps the stored factors. The result is converted back from what was
// stored, so it can differ from the request: with factor 4616 and reference 3300, a battery value
// of 3000 gives count 807 and returns 3001 for both drivers.
std::array<int, 2> set_value(Board& board, Quantity q, double value)
{
    Readings r = readings(board);
    Formulas f{ reference(board) };
    switch (q) {
    case Quantity::temperature:
        r.ts3_temperature[2] = nearest_count([&](std::int32_t x) { return f.ts3_temperature(x); },
            (value + kOffset) / kSlope / f.vref * kFullScale, value);
        set_ads_difference(r,
            nearest_count([&](std::int32_t x) { return f.ads_temperature(x); },
                (value + kOffset) / kSlope / f.vref * kFullScale * 30, value));
        break;
    case Quantity::battery:
        // The limits in config() do not cover a stored record, whose factor may be 0. Every count
        // would then convert to 0 and the estimate would divide by zero; throwing here leaves the
        // state file unchanged.
        if (r.ts3_battery[0] == 0)
            throw std::invalid_argument("the touch-screen driver's battery factor is 0");
        r.ts3_battery[1] = nearest_count([&](std::int32_t x) { return f.ts3_battery(r.ts3_battery[0], x); },
            value / (r.ts3_battery[0] / 1000.0) / f.vref * kFullScale, value);
        r.ads_battery = nearest_count(
            [&](std::int32_t x) { return f.ads_battery(x); }, value / kBatteryDivider / f.vref * kFullScale, value);
        break;
    case Quantity::ebus:
        if (r.ts3_ebus[0] == 0 || r.ts3_ebus_alt[0] == 0)
            throw std::invalid_argument("the touch-screen driver's E-bus factor is 0");
        r.ts3_ebus[1] = nearest_count([&](std::int32_t x) { return f.ts3_ebus(r.ts3_ebus[0], x); },
            value / r.ts3_ebus[0] / f.vref * kFullScale, value);
        // A stored record can hold different factors for the two selectors, so each gets its own
        // search.
        r.ts3_ebus_alt[1] = nearest_count([&](std::int32_t x) { return f.ts3_ebus(r.ts3_ebus_alt[0], x); },
            value / r.ts3_ebus_alt[0] / f.vref * kFullScale, value);
        r.ads_ebus = nearest_count(
            [&](std::int32_t x) { return f.ads_ebus(x); }, value / kEBusDivider / f.vref * kFullScale, value);
        break;
    }
    set_readings(board, r);
    return values(board, q);
}

std::array<int, 2> values(const Board& board, Quantity q)
{
    Readings r = readings(board);
    Formulas f{ reference(board) };
    switch (q) {
    case Quantity::temperature:
        return { f.ts3_temperature(r.ts3_temperature[2]), f.ads_temperature(ads_difference(r)) };
    case Quantity::battery:
        return { f.ts3_battery(r.ts3_battery[0], r.ts3_battery[1]), f.ads_battery(r.ads_battery) };
    case Quantity::ebus:
        return { f.ts3_ebus(r.ts3_ebus[0], r.ts3_ebus[1]), f.ads_ebus(r.ads_ebus) };
    }
    // Reached only with a value that is none of the enumerators.
    return { 0, 0 };
}

} // namespace fwsim::measure

namespace fwsim::board_services {

// Each family is handled in its own scope, so its lock is released before the next is taken and no
// two are held together. The measurement state is not touched: readings survive a power cycle.
void power_cycle(Board& board)
{
    {
        services::FamilyLock lock(board, "retain");
        services::retain_state::power_up(board);
    }
    {
        services::FamilyLock lock(board, "watchdog");
        // Settling comes first, so that a time-out that had already passed is still recorded as a
        // reset; disarming first would lose it.
        services::json w = services::watchdog_state::settle(board);
        w["armed"] = false;
        services::store_state(board, services::watchdog_state::kFile, w);
    }
    {
        // With the state file gone, the port is back at its defaults, which is the
        // Test-Logic-Reset state.
        services::FamilyLock lock(board, "jtag");
        ::unlink(board.state_path(services::jtag_state::kFile).c_str());
    }
}

} // namespace fwsim::board_services
