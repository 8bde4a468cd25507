// fwsim watch [--once] [--interval MS] [--seconds N]: the simulated board as a live terminal view
// (ncurses), or one snapshot as plain text. Builds without the terminal library (the controller's)
// offer --once only.
#include "fwsim.h"
#include "watch.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#if FWSIM_HAVE_NCURSES
#include <curses.h>
#endif

namespace fwsim::tool {
namespace {

namespace fw_watch = fwsim::watch;

#if FWSIM_HAVE_NCURSES

using Clock = std::chrono::steady_clock;

// Colour pairs.
enum : short { kPairGood = 1, kPairBad, kPairLed, kPairHeading };

// How long a changed value stays highlighted.
constexpr std::chrono::milliseconds kHighlight(1500);

// Whether a blinking LED is lit at this moment: slow 1 Hz, fast 4 Hz, flash 100 ms a second.
bool lit(fw_watch::Look look, std::int64_t ms)
{
    // The phase comes from the time alone, so all LEDs with the same look blink in step. At ms =
    // 1300 a slow LED is lit (300 < 500), a fast one is lit (50 < 125) and a flashing one is dark
    // (300 is not below 100).
    switch (look) {
    case fw_watch::Look::led_on:
        return true;
    case fw_watch::Look::led_slow:
        return ms % 1000 < 500;
    case fw_watch::Look::led_fast:
        return ms % 250 < 125;
    case fw_watch::Look::led_flash:
        return ms % 1000 < 100;
    default:
        return false;
    }
}

// The live terminal view. run sets up curses around loop, which alternates between reading the
// board into view_, drawing it and handling one key. Drawing uses only the stored view, so the
// screen can refresh, and LEDs can blink, more often than the board is read.
class LiveView {
public:
    // Zero seconds means no time limit: no clock reading reaches time_point::max(). Otherwise the
    // time counts from construction, not from the call of run.
    LiveView(Board& board, fw_watch::Filter filter, unsigned interval_ms, unsigned seconds)
        : board_(board)
        , filter_(std::move(filter))
        , interval_(interval_ms)
        , end_(seconds ? Clock::now() + std::chrono::seconds(seconds) : Clock::time_point::max())
    {
    }

    // Input and output must both be terminals; this is tested before curses changes any terminal
    // setting, so the exception leaves nothing to restore.
    int run()
    {
        if (!::isatty(0) || !::isatty(1))
            throw std::runtime_error("watch: the live view needs a terminal (--once prints a snapshot)");
        // TERM is read only for the error text. newterm reports an unknown terminal by returning
        // null, where initscr would end the process.
        const char* term = std::getenv("TERM");
        SCREEN* screen = ::newterm(nullptr, stdout, stdin);
        if (screen == nullptr)
            throw std::runtime_error(std::string("watch: the terminal \"") + (term ? term : "") + "\" is not known");
        ::cbreak();
        ::noecho();
        ::keypad(stdscr, TRUE);
        ::curs_set(0);
        ::timeout(50);
        // The background -1 means the terminal's own default colour and is valid only after
        // use_default_colors.
        if (::has_colors()) {
            ::start_color();
            ::use_default_colors();
            ::init_pair(kPairGood, COLOR_GREEN, -1);
            ::init_pair(kPairBad, COLOR_RED, -1);
            ::init_pair(kPairLed, COLOR_YELLOW, -1);
            ::init_pair(kPairHeading, COLOR_CYAN, -1);
        }
        // The terminal is restored before an exception travels on; otherwise its message would be
        // printed to a screen still in curses mode.
        try {
            loop();
        } catch (...) {
            ::endwin();
            ::delscreen(screen);
            throw;
        }
        ::endwin();
        ::delscreen(screen);
        return 0;
    }

private:
    // Takes a new view of the board and notes which values differ from the previous reading. If
    // the reading fails, the old view stays on screen with the error below it, and the comparison
    // then finds no changes.
    void read_board()
    {
        try {
            view_ = fw_watch::build_view(board_, filter_);
            error_.clear();
        } catch (const std::exception& e) {
            error_ = e.what();
        }
        auto now = Clock::now();
        for (const fw_watch::Line& l : view_.lines)
            for (const fw_watch::Segment& s : l.parts) {
                if (s.id.empty())
                    continue;
                // A value seen for the first time is only remembered, so the first reading
                // highlights nothing. A text going from 0 to 1 under the same id gets the current
                // time as its moment of change.
                auto it = last_.find(s.id);
                if (it != last_.end() && it->second != s.text)
                    changed_[s.id] = now;
                last_[s.id] = s.text;
            }
        // The number of targets can shrink between two readings. With the cursor on index 4 and
        // three targets left, it moves to index 2, so it still points at an existing one.
        if (!view_.targets.empty() && cursor_.target >= view_.targets.size())
            cursor_.target = view_.targets.size() - 1;
        // Set after a failed reading too, so the next try waits for the full interval.
        read_at_ = now;
    }

    // getch waits at most 50 ms, which paces the loop: the screen is redrawn about 20 times a
    // second, while the board is read once per interval_.
    void loop()
    {
        read_board();
        while (Clock::now() < end_) {
            if (Clock::now() - read_at_ >= interval_)
                read_board();
            draw();
            int ch = ::getch();
            // No key within the wait. The last message stays on screen, since only a key press
            // replaces it.
            if (ch == ERR)
                continue;
            // Translates the curses arrow codes into the key codes handle_key works with; other
            // keys pass unchanged.
            int key = ch == KEY_UP ? fw_watch::kKeyUp
                : ch == KEY_DOWN   ? fw_watch::kKeyDown
                : ch == KEY_LEFT   ? fw_watch::kKeyLeft
                : ch == KEY_RIGHT  ? fw_watch::kKeyRight
                                   : ch;
            // A resize arrives as a key but is no command; the next draw asks for the new size
            // anyway.
            if (ch == KEY_RESIZE)
                continue;
            fw_watch::KeyResult r;
            try {
                r = fw_watch::handle_key(board_, view_, cursor_, key);
            } catch (const std::exception& e) {
                // A key whose action fails shows its error in the message line, and the view goes
                // on.
                r.message = e.what();
            }
            if (r.quit)
                return;
            message_ = r.message;
            // Reads at once, so the effect of the key shows without waiting for the interval.
            if (r.changed)
                read_board();
        }
    }

    // Turns a segment's look into curses attributes, with bold or reverse video still available on
    // a terminal without colours. A recent change is added on top, so the look itself is kept.
    attr_t attributes(const fw_watch::Segment& s, std::int64_t ms, Clock::time_point now) const
    {
        attr_t a = A_NORMAL;
        bool colours = ::has_colors();
        switch (s.look) {
        case fw_watch::Look::heading:
            a = A_BOLD | (colours ? COLOR_PAIR(kPairHeading) : 0);
            break;
        case fw_watch::Look::good:
            a = colours ? COLOR_PAIR(kPairGood) : A_BOLD;
            break;
        case fw_watch::Look::bad:
            a = A_BOLD | (colours ? COLOR_PAIR(kPairBad) : 0);
            break;
        case fw_watch::Look::led_off:
            a = A_DIM;
            break;
        case fw_watch::Look::led_on:
        case fw_watch::Look::led_slow:
        case fw_watch::Look::led_fast:
        case fw_watch::Look::led_flash:
            a = lit(s.look, ms) ? (A_REVERSE | A_BOLD | (colours ? COLOR_PAIR(kPairLed) : 0)) : A_DIM;
            break;
        default:
            break;
        }
        if (!s.id.empty()) {
            auto it = changed_.find(s.id);
            // Entries are not removed from changed_; the age alone decides, and the highlight ends
            // 1500 ms after the last change.
            if (it != changed_.end() && now - it->second < kHighlight)
                a |= A_STANDOUT;
        }
        return a;
    }

    void draw()
    {
        auto now = Clock::now();
        // Wall-clock time sets the blink phase, while the steady now measures the age of
        // highlights, which must not jump when the system time is set.
        std::int64_t ms
            = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
        int rows = 0, cols = 0;
        getmaxyx(stdscr, rows, cols);
        // Text is cut at the right edge (curses would wrap it onto the next line).
        auto put = [cols](int row, int col, const std::string& text, attr_t a) {
            // On a terminal with a single row, the message row would be -1; such a row is skipped,
            // and so is text starting beyond the right edge.
            if (row < 0 || col >= cols)
                return;
            ::attrset(a);
            mvaddnstr(row, col, text.c_str(), cols - col);
        };
        ::erase();
        put(0, 0, "fwsim watch  " + board_.root(), A_BOLD);
        int body = rows - 4; // title, blank, message and key lines
        int selected_line = -1;
        for (std::size_t i = 0; i < view_.lines.size(); ++i)
            if (view_.lines[i].target >= 0 && static_cast<std::size_t>(view_.lines[i].target) == cursor_.target)
                selected_line = static_cast<int>(i);
        int top = 0;
        if (selected_line >= body && body > 0)
            top = selected_line - body + 1;
        for (int row = 0; row < body && static_cast<std::size_t>(top + row) < view_.lines.size(); ++row) {
            const fw_watch::Line& l = view_.lines[static_cast<std::size_t>(top + row)];
            bool selected = l.target >= 0 && static_cast<std::size_t>(l.target) == cursor_.target;
            int col = 0;
            bool first = true;
            for (const fw_watch::Segment& s : l.parts) {
                std::string text = s.text;
                // The marker replaces a leading blank instead of being inserted, so the columns do
                // not shift as the cursor moves.
                if (first && selected && text.size() >= 2 && text[0] == ' ')
                    text[0] = '>';
                first = false;
                attr_t a = attributes(s, ms, now);
                if (selected && s.bits) {
                    // The cursor's bit in reverse video; bits are drawn most significant first,
                    // eight to a group.
                    unsigned from_left = s.bits - 1 - cursor_.bit;
                    // Adds one position for each gap between groups. With 16 bits and the cursor
                    // on bit 7, from_left is 8 and at is 9, the first digit after the gap; bit 15
                    // gives 0.
                    std::size_t at = from_left + from_left / 8;
                    for (std::size_t k = 0; k < text.size(); ++k)
                        put(row + 2, col + static_cast<int>(k), text.substr(k, 1), k == at ? (a | A_REVERSE) : a);
                } else {
                    put(row + 2, col, text, a);
                }
                // Advances by the full length even if the text was cut, so put drops whatever
                // follows beyond the edge.
                col += static_cast<int>(text.size());
            }
        }
        put(rows - 2, 0, error_.empty() ? message_ : error_, A_NORMAL);
        put(rows - 1, 0, fw_watch::key_help(), A_DIM);
        ::attrset(A_NORMAL);
        ::refresh();
    }

    // Only a reference: the board has to outlive the view, as the callback's local one does.
    Board& board_;
    fw_watch::Filter filter_;
    std::chrono::milliseconds interval_;
    Clock::time_point end_;
    Clock::time_point read_at_{};
    fw_watch::View view_;
    fw_watch::Cursor cursor_;
    // Both maps are keyed by segment id: last_ holds the text of the latest reading, changed_ the
    // moment it last differed.
    std::map<std::string, std::string> last_;
    std::map<std::string, Clock::time_point> changed_;
    std::string message_, error_;
};

#endif

void setup(CLI::App& app, Context& ctx)
{
    auto* watch = app.add_subcommand(
        "watch", "Watch the board live (LEDs, switch, buses, slaves, watchdogs, PLC), or print one snapshot");
    static bool once = false;
    static unsigned interval = 250, seconds = 0;
    watch->add_flag("--once", once, "Print one snapshot as plain text and end");
    watch->add_option("--interval", interval, "Milliseconds between two readings of the board (default 250)")
        ->check(CLI::Range(50u, 10000u));
    watch->add_option("--seconds", seconds, "End the live view after this many seconds (default: at q)")
        ->check(CLI::Range(1u, 86400u));
    static std::string sections;
    static std::vector<unsigned> only_buses;
    watch->add_option("--only", sections, "Only these sections: panel,plc,watchdog,buses,asi");
    watch->add_option("--bus", only_buses, "Only this bus (repeatable)")->check(CLI::Range(0u, 4u));
    watch->callback([&ctx] {
        Board b = ctx.board();
        fw_watch::Filter filter = sections.empty() ? fw_watch::Filter{} : fw_watch::parse_sections(sections);
        filter.only_buses = only_buses;
        // Decided before the live view is touched, so a snapshot needs neither a terminal nor the
        // terminal library, and can go to a pipe or a file.
        if (once) {
            std::fputs(fw_watch::text(fw_watch::build_view(b, filter)).c_str(), stdout);
            return;
        }
#if FWSIM_HAVE_NCURSES
        ctx.rc = LiveView(b, filter, interval, seconds).run();
#else
        std::fprintf(stderr, "fwsim watch: this build has no terminal library; --once prints a snapshot\n");
        ctx.rc = 2;
#endif
    });
}

Command registered(setup);

} // namespace
} // namespace fwsim::tool
