// fwctl led, switch and display, and fwsim leds, switch, button and display, as a technician
// runs them.
#include "core/board.h"
#include "devices/eeprom.h"
#include "devices/fb0.h"
#include "devices/led.h"
#include "firmware/led.h"
#include "fwtest.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace ee = fwsim::eeprom;
namespace sl = fwsim::led;
namespace fb = fwsim::fb0;

// Every test gets a board of its own and drives it by running the real programs as child
// processes, comparing exit status and text. What a command changes has to persist in the board,
// since the next command is a new process.
class Tools : public ::testing::Test {
protected:
    void SetUp() override { board.init(); }
    void features(std::vector<unsigned> bits) { ee::set_features(board, ee::feature_bitmap(bits)); }

    // Runs fwctl on the board; the exit status, and standard output (with standard error when
    // `merged`).
    int fwctl(const std::string& args, std::string& out, bool merged = false)
    {
        // fwctl runs underneath "fwsim run --", which puts it on the simulated board. The
        // arguments are pasted into the command line as they are, so anything the shell treats
        // specially must be quoted by the caller.
        return fwtest::run_command(
            fwtest::program_command("fwsim") + " run -- " + fwtest::program_command("fwctl") + " " + args, &out,
            merged);
    }
    int fwsim(const std::string& args, std::string& out)
    {
        // Standard error is always merged here, so a complaint from the simulator also makes an
        // exact comparison fail.
        return fwtest::run_command(fwtest::program_command("fwsim") + " " + args, &out, true);
    }

    // Declared before the board so that it is constructed first and destroyed last: the board
    // lives inside this root.
    fwtest::TempRoot root;
    fwsim::Board board;
};

TEST_F(Tools, LedSetStateAndShow)
{
    std::string out;
    EXPECT_EQ(fwctl("led set 2 4", out), 0);
    EXPECT_EQ(out, "LED 2 set to normal mode 4\n");
    EXPECT_EQ(fwctl("led set 3 3 --user", out), 0);
    EXPECT_EQ(out, "LED 3 set to user mode 3\n");
    EXPECT_EQ(fwctl("--json led set 1 6 --high", out), 0);
    EXPECT_EQ(out, "{\"led\": 1, \"mode\": 6, \"priority\": \"high\"}\n");
    EXPECT_EQ(fwctl("led show", out), 0);
    // The reading folds priority and mode into one number: user mode 3 on LED 3 comes back as 13,
    // while normal mode 4 and high mode 6 come back unchanged.
    EXPECT_EQ(out, "LED 1: action 6\nLED 2: action 4\nLED 3: action 13\n");
    EXPECT_EQ(fwctl("--json led show", out), 0);
    EXPECT_EQ(
        out, "{\"leds\": [{\"led\": 1, \"action\": 6}, {\"led\": 2, \"action\": 4}, {\"led\": 3, \"action\": 13}]}\n");
    EXPECT_EQ(fwsim("leds", out), 0);
    // fwsim shows the board's side of the same settings, with the priority that fwctl has to infer
    // from the number spelled out.
    EXPECT_EQ(out,
        "LED 1: fast blink  (high priority)\n"
        "LED 2: fast blink  (normal mode 4)\n"
        "LED 3: slow blink  (user-controlled mode 3)\n"
        "switch: 0\n"
        "button: released\n");

    EXPECT_EQ(fwctl("led state 17", out), 0);
    EXPECT_EQ(out, "device state 17 shown\n");
    // Read directly from the simulated LED device, since the command's own text would not prove
    // that the state reached the LEDs.
    EXPECT_EQ(sl::read(board).leds[2].normal, 3);
    EXPECT_EQ(fwctl("--json led state 19", out), 0);
    EXPECT_EQ(out, "{\"state\": 19}\n");
}

TEST_F(Tools, LedRefusals)
{
    std::string out;
    // Mode 6 was accepted with --high in the test above, but not at normal priority. The
    // firmware's refusal ends in exit status 1, whereas an argument that fwctl rejects itself,
    // such as LED 4 or state 21, ends in 2.
    EXPECT_EQ(fwctl("led set 1 6", out, true), 1);
    EXPECT_EQ(out, "fwctl: setting LED 1 to normal mode 6: -7102 (mode out of range for this priority)\n");
    EXPECT_EQ(fwctl("led set 1 5 --user", out, true), 1);
    EXPECT_EQ(out, "fwctl: setting LED 1 to user mode 5: -7102 (mode out of range for this priority)\n");
    EXPECT_EQ(fwctl("led set 4 1", out, true), 2);
    EXPECT_EQ(out, "fwctl: LED: not 1, 2 or 3: 4\n");
    EXPECT_EQ(fwctl("led state 21", out, true), 2);
    EXPECT_EQ(out, "fwctl: state: not a device state 1-20: 21\n");
    // Must be checked before the node is removed: up to here every call was refused without a
    // single request to the driver.
    EXPECT_TRUE(board.requests("led").empty());
    board.remove_node("led");
    EXPECT_EQ(fwctl("led show", out, true), 1);
    // The same missing node gives a different code for each operation: -7054 for reading, -7052
    // for setting and -7055 for the switch.
    EXPECT_EQ(out, "fwctl: reading LED 1: -7054 (/dev/led cannot be opened)\n");
    EXPECT_EQ(fwctl("led set 1 1", out, true), 1);
    EXPECT_EQ(out, "fwctl: setting LED 1 to normal mode 1: -7052 (/dev/led cannot be opened)\n");
    EXPECT_EQ(fwctl("switch", out, true), 1);
    EXPECT_EQ(out, "fwctl: reading the switch: -7055 (/dev/led cannot be opened for the switch)\n");
}

TEST_F(Tools, SwitchReadsTheRealSwitch)
{
    std::string out;
    // The position is set by one process and read by others, so it has to be stored under the root
    // that both name.
    EXPECT_EQ(fwsim("--root " + root.path() + " switch 1", out), 0);
    EXPECT_EQ(fwsim("--root " + root.path() + " switch", out), 0);
    EXPECT_EQ(out, "1\n");
    EXPECT_EQ(fwctl("switch", out), 0);
    EXPECT_EQ(out, "position 1\n");
    EXPECT_EQ(fwctl("--json switch --plc 1", out), 0);
    // The PLC state is simply the value given with --plc; the switch position is what comes from
    // the board.
    EXPECT_EQ(out, "{\"position\": 1, \"change_request\": 0, \"plc_state\": 1}\n");
    EXPECT_EQ(fwsim("--root " + root.path() + " switch run", out), 1);
}

TEST_F(Tools, SwitchWatchFollowsThePushButton)
{
    features({ 57 });
    std::string out;
    EXPECT_EQ(fwsim("--root " + root.path() + " button press", out), 0);
    // The first sample sees the press while the PLC is stopped: a change request; following it,
    // the PLC runs, and the held button gives nothing more.
    EXPECT_EQ(fwctl("switch --watch --follow --plc 0 --samples 3 --interval 1", out), 0);
    EXPECT_EQ(out, "[rsr_PushButton] STOP STATE DETECTED \nposition 1, change request (PLC state 0)\n");
    // Each sample asks the driver for the button once, although only the first of the three
    // produced output.
    EXPECT_EQ(board.request_count("led", LED_IOC_GET_BUTTON), 3u);
    // A new process has no memory of the earlier watch, so the button that is still held counts as
    // a press again. The second sample repeats nothing.
    EXPECT_EQ(fwctl("--json switch --watch --plc 0 --samples 2 --interval 1", out), 0);
    EXPECT_EQ(
        out, "[rsr_PushButton] STOP STATE DETECTED \n{\"position\": 1, \"change_request\": 1, \"plc_state\": 0}\n");
    EXPECT_EQ(fwsim("--root " + root.path() + " button release", out), 0);
    EXPECT_EQ(fwctl("switch --watch --plc 1 --samples 2 --interval 1", out), 0);
    // With the button released and the PLC given as running, only the first sample prints, since
    // the position does not change after it.
    EXPECT_EQ(out, "position 1\n");
    EXPECT_NE(fwctl("switch --watch --samples 2 --interval 0", out, true), 0);
}

TEST_F(Tools, ButtonHoldAndStatus)
{
    std::string out;
    // Long enough that the button is still down when the next command looks; the release then ends
    // the hold early.
    EXPECT_EQ(fwsim("--root " + root.path() + " button hold 600000", out), 0);
    EXPECT_EQ(fwsim("--root " + root.path() + " leds", out), 0);
    EXPECT_NE(out.find("button: pressed\n"), std::string::npos) << out;
    EXPECT_EQ(fwsim("--root " + root.path() + " button release", out), 0);
    // Whether the button is down depends on the time, because a hold runs out by itself, so the
    // current time is passed in.
    EXPECT_FALSE(sl::button_down(sl::read(board), sl::now_ms()));
    // The press stays noted after the release, and the leds command in between has not used it up,
    // so a later status query can still learn of it.
    EXPECT_TRUE(sl::read(board).pressed_since_status);
    EXPECT_EQ(fwsim("--root " + root.path() + " button hold -1", out), 1);
    EXPECT_NE(fwsim("--root " + root.path() + " button push", out), 0);
}

TEST_F(Tools, DisplayBrightnessContrastAndBacklight)
{
    features({ 14, 12 });
    std::string out;
    EXPECT_EQ(fwctl("display brightness 7", out), 0);
    EXPECT_EQ(out, "brightness set to 7\n");
    EXPECT_EQ(fwctl("display brightness", out), 0);
    EXPECT_EQ(out, "brightness: 7\n");
    EXPECT_EQ(fwctl("--json display brightness", out), 0);
    EXPECT_EQ(out, "{\"brightness\": 7}\n");
    EXPECT_EQ(fwctl("display contrast 200", out), 0);
    EXPECT_EQ(out, "contrast set to 200\n");
    EXPECT_EQ(fwctl("--json display contrast", out), 0);
    EXPECT_EQ(out, "{\"contrast\": 200}\n");
    EXPECT_EQ(fwctl("display off", out), 0);
    EXPECT_EQ(out, "backlight off\n");
    EXPECT_EQ(fwsim("--root " + root.path() + " display", out), 0);
    // The controller holds a scaled value, 76 for brightness 7, which fwctl turns back into 7 when
    // reading. Switching the backlight off leaves both this value and the contrast as they were.
    EXPECT_EQ(out, "controller: S1D13706\nbacklight:  off\nvalue:      76\ncontrast:   200\n");
    EXPECT_EQ(fwctl("--json display on", out), 0);
    EXPECT_EQ(out, "{\"backlight\": \"on\"}\n");
    EXPECT_TRUE(fb::read(board).lamp);
    // 11 and 256 are the first numbers beyond the two ranges. They are refused as arguments, hence
    // exit status 2.
    EXPECT_EQ(fwctl("display brightness 11", out, true), 2);
    EXPECT_EQ(out, "fwctl: brightness: not a number 0-10: 11\n");
    EXPECT_EQ(fwctl("display contrast 256", out, true), 2);
    EXPECT_EQ(out, "fwctl: contrast: not a number 0-255: 256\n");
}

TEST_F(Tools, DisplayWithoutTheFunctions)
{
    ee::write(board, 345, { 0 }); // a new board's backlight can be switched
    std::string out;
    // A missing function is reported by the firmware as -9 and gives exit status 1, for setting,
    // reading and switching alike; only the wording names the function.
    EXPECT_EQ(fwctl("display brightness 3", out, true), 1);
    EXPECT_EQ(out, "fwctl: setting the brightness: -9 (the display has no brightness control)\n");
    EXPECT_EQ(fwctl("display contrast", out, true), 1);
    EXPECT_EQ(out, "fwctl: reading the contrast: -9 (the display has no contrast control)\n");
    EXPECT_EQ(fwctl("display on", out, true), 1);
    EXPECT_EQ(out, "fwctl: switching the backlight on: -9 (the display's backlight cannot be switched)\n");
}

TEST_F(Tools, DisplayOfTheS1D13513)
{
    features({ 26, 67 });
    std::string out;
    EXPECT_EQ(fwctl("display brightness 4", out), 0);
    EXPECT_EQ(fwsim("--root " + root.path() + " display", out), 0);
    // On this controller brightness 4 ends up as a PWM value of 24, while the separate brightness
    // field stays 0, so the scale differs from that of the S1D13706 above.
    EXPECT_EQ(out, "controller: S1D13513\nbacklight:  on\nbrightness: 0\npwm:        step 24, value 24\n");
    // Sets the controller behind fwctl's back, to show that the brightness is computed from the
    // PWM value: 40 reads as 7. A value of 64 and an unknown field name are both refused.
    EXPECT_EQ(fwsim("--root " + root.path() + " display set pwm 40", out), 0);
    EXPECT_EQ(fwctl("display brightness", out), 0);
    EXPECT_EQ(out, "brightness: 7\n");
    EXPECT_EQ(fwsim("--root " + root.path() + " display set pwm 64", out), 1);
    EXPECT_EQ(fwsim("--root " + root.path() + " display set colour 1", out), 1);
}

} // namespace
