// The device EEPROM: the request function, the feature bits, the device identifier and the
// measurement reference, the restore of a saved image; fwsim eeprom and fwctl info/eeprom.
#include "firmware/crc.h"
#include "firmware/devhandling.h"
#include "firmware/eeprom.h"

#include "core/board.h"
#include "devices/eeprom.h"
#include "eeprom_support.h"
#include "fwtest.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

// The restore's buffers come from the nothrow array new; a test can make the n-th such
// allocation fail. Inert until armed.
namespace {
// Counts down to the allocation that fails. A test sets it directly before the call it targets and
// puts it back to 0 afterwards, because the replaced operator below serves the whole test program.
int g_fail_nothrow_array_new = 0; // 1: the next one fails, 2: the one after it, 0: none
}

// Replaces the global nothrow array new for the whole program. It forwards to the ordinary array
// new, so a block from here can be released with the ordinary delete[].
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept
{
    // With 2, the first call lowers the counter to 1 and is served, and the second lowers it to 0
    // and gets null. The test for > 0 comes first so that an unarmed counter stays at 0 instead of
    // running negative.
    if (g_fail_nothrow_array_new > 0 && --g_fail_nothrow_array_new == 0)
        return nullptr;
    // The throwing form reports failure with std::bad_alloc. Letting that leave a noexcept
    // function would end the program, so it becomes the null that callers of the nothrow form
    // expect.
    try {
        return ::operator new[](n);
    } catch (...) {
        return nullptr;
    }
}

namespace {

namespace ee = fwsim::eeprom;
using eeprom_support::Access;
using eeprom_support::accesses;
using eeprom_support::Bytes;
using eeprom_support::fwctl;
using eeprom_support::read_access;
using eeprom_support::slice;
using eeprom_support::write_access;

using EventList = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Event code expected when the node cannot be opened. Its value is the open result -1 as
// 0xFFFFFFFF, not the -32771 that eeprom_rw returns to its caller.
constexpr std::uint32_t kOpenFailed = 0x7E02009Eu;
// Event code expected when the driver answers a request with a failure. The value is the driver's
// result as unsigned, for example -32774 as 0xFFFF7FFA.
constexpr std::uint32_t kRefused = 0x7E0200A7u;

// Gives a test a fresh board with the firmware library started on it. Tests act through rw() or
// the library calls, then compare the board's request log, its stored events and the EEPROM
// contents.
class EepromTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The board has to be in place before InitFirmware runs against it. Without InitFirmware a
        // failure goes to stderr and stores no event, as EepromWithoutLogger shows, so the
        // events() checks depend on this call.
        board.init();
        ASSERT_EQ(InitFirmware(), 0);
    }

    // Reduces the stored events to (code, value) pairs in their order, so a test can compare the
    // whole list with one == and notice an extra or missing event.
    EventList events() const
    {
        EventList all;
        for (const fwsim::Event& e : board.events())
            all.emplace_back(e.code, e.value);
        return all;
    }

    // Wraps the arguments in the driver's record and passes the record's own size. That size has
    // to equal the one encoded in the request, 12 for the byte requests, or eeprom_rw returns
    // -32768 before opening the node.
    int rw(std::uint32_t offset, void* data, std::uint32_t length, unsigned request)
    {
        EepromAccess a{ offset, length, data };
        return eeprom_rw(&a, sizeof a, request);
    }

    // Declared before the board, so it is constructed first and destroyed last; the board does not
    // outlive the root.
    fwtest::TempRoot root;
    fwsim::Board board;
};

// Reads a stored CRC word, high byte first: 00 00 01 02 gives 258. The bytes are widened before
// the shift because a byte of 0x80 or more shifted by 24 does not fit a signed int. The caller
// must make sure that at + 3 is inside the buffer.
std::uint32_t be32(const Bytes& b, std::size_t at)
{
    return (std::uint32_t{ b[at] } << 24) | (std::uint32_t{ b[at + 1] } << 16) | (std::uint32_t{ b[at + 2] } << 8)
        | b[at + 3];
}

// ---- eeprom_rw -------------------------------------------------------------------------------

TEST_F(EepromTest, SizeThatDisagreesWithTheRequestOpensNothing)
{
    // A plain buffer is enough in place of a record, since these calls must end at the size check.
    // 4108 has the same low 12 bits as 12, so a comparison that masks too few bits would let it
    // through.
    unsigned char buf[32] = {};
    struct Case {
        unsigned size, request;
    } cases[] = {
        { 16, EEPROM_IOC_READ_BYTES }, { 0, EEPROM_IOC_WRITE_BYTES }, { 12, EEPROM_IOC_GET_FEATURES },
        { 4108, EEPROM_IOC_READ_BYTES }, // 0x100C: more than the 12 the request encodes
    };
    for (const Case& c : cases)
        EXPECT_EQ(eeprom_rw(buf, c.size, c.request), -32768) << c.size << " " << c.request;
    EXPECT_EQ(board.open_count("eeprom"), 0u);
    EXPECT_TRUE(board.requests("eeprom").empty());
    EXPECT_TRUE(events().empty());

    // The size is bits 16-28 only: the direction bits above them are not part of it. The driver
    // does not know this request and refuses it.
    EepromAccess a{ 0, 4, buf };
    // The upper half 0xE00C holds the size 12 in its low 13 bits. If the three bits above counted
    // too, the size would read 57356 and the call would end with -32768 instead of reaching the
    // driver.
    EXPECT_EQ(eeprom_rw(&a, 12, 0xE00C5A28u), -1);
    EXPECT_EQ(board.request_count("eeprom", 0xE00C5A28u), 1u);
    EXPECT_EQ(events(), (EventList{ { kRefused, 0xFFFFFFFFu } }));
}

TEST_F(EepromTest, ReadAndWriteBytesReachTheDriverAsTheirRecords)
{
    unsigned char out[4] = { 0xDE, 0xAD, 0xBE, 0xEF };
    ASSERT_EQ(rw(600, out, 4, EEPROM_IOC_WRITE_BYTES), 0);
    unsigned char in[4] = {};
    ASSERT_EQ(rw(600, in, 4, EEPROM_IOC_READ_BYTES), 0);
    EXPECT_EQ(Bytes(in, in + 4), (Bytes{ 0xDE, 0xAD, 0xBE, 0xEF }));
    EXPECT_EQ(
        accesses(board), (std::vector<Access>{ write_access(600, { 0xDE, 0xAD, 0xBE, 0xEF }), read_access(600, 4) }));
    // Looks into the store without going through eeprom_rw, so the check does not rest on the read
    // that was just tested.
    EXPECT_EQ(slice(ee::read(board), 600, 604), (Bytes{ 0xDE, 0xAD, 0xBE, 0xEF }));
    EXPECT_EQ(board.open_count("eeprom"), 2u); // opened and closed by each call
    EXPECT_TRUE(events().empty());
}

// A refused open (EACCES, armed for one attempt) and a missing node must look the same to the
// caller: -32771, one event holding the open result, and no request in the driver's log.
TEST_F(EepromTest, MissingOrRefusedNodeStoresTheOpenResult)
{
    unsigned char buf[4];
    board.fail_open("eeprom", EACCES, 1);
    EXPECT_EQ(rw(0, buf, 4, EEPROM_IOC_READ_BYTES), -32771);
    board.remove_node("eeprom");
    EXPECT_EQ(rw(0, buf, 4, EEPROM_IOC_WRITE_BYTES), -32771);
    EXPECT_EQ(events(), (EventList{ { kOpenFailed, 0xFFFFFFFFu }, { kOpenFailed, 0xFFFFFFFFu } }));
    EXPECT_TRUE(board.requests("eeprom").empty());
}

TEST_F(EepromTest, DriverRefusalsArriveUnchangedWithTheirEvent)
{
    unsigned char buf[4];
    // The list ends with -40000, well away from the others, to show that a result is handed on
    // without being mapped or limited to a known range.
    const long codes[] = { -1, -32769, -32770, -32771, -32772, -32773, -32774, -32775, -32776, -32777, -40000 };
    EventList expected;
    for (long code : codes) {
        board.fail_request("eeprom", EEPROM_IOC_READ_BYTES, code, code == -1 ? EIO : 0, 1);
        // Cleared first, so that EIO afterwards must come from this call. errno is checked for -1
        // alone, the one code here for which the driver is told to set it.
        errno = 0;
        EXPECT_EQ(rw(0, buf, 4, EEPROM_IOC_READ_BYTES), code);
        if (code == -1) {
            EXPECT_EQ(errno, EIO);
        }
        expected.emplace_back(kRefused, static_cast<std::uint32_t>(code));
    }
    EXPECT_EQ(events(), expected);
}

// The store holds 1024 bytes. 1020 + 8 passes the end, and offset 1024 is refused even with length
// 0. 8 + 0xFFFFFFF8 wraps to 0, so checking the 32-bit sum alone would accept it. 1016 + 8 ends
// exactly at 1024 and is accepted, which is why four calls leave three events.
TEST_F(EepromTest, DriverRefusesRangesOutsideTheStore)
{
    unsigned char buf[16] = {};
    errno = 0;
    EXPECT_EQ(rw(1020, buf, 8, EEPROM_IOC_WRITE_BYTES), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(rw(1024, buf, 0, EEPROM_IOC_READ_BYTES), -1);
    EXPECT_EQ(rw(8, buf, 0xFFFFFFF8u, EEPROM_IOC_READ_BYTES), -1); // offset + length wraps
    EXPECT_EQ(rw(1016, buf, 8, EEPROM_IOC_READ_BYTES), 0);
    EXPECT_EQ(events(), (EventList{ { kRefused, 0xFFFFFFFFu }, { kRefused, 0xFFFFFFFFu }, { kRefused, 0xFFFFFFFFu } }));
}

// Stays outside the fixture because InitFirmware must not have run. The return codes are the same
// as with the logger, but the report goes to stderr and the board stores no event.
TEST(EepromWithoutLogger, FailuresStillReturnTheirCodes)
{
    fwtest::TempRoot root;
    fwsim::Board board;
    board.init();
    board.remove_node("eeprom");
    unsigned char buf[4];
    EepromAccess a{ 0, 4, buf };
    int rc = 0;
    std::string err = fwtest::capture_stderr([&] { rc = eeprom_rw(&a, sizeof a, EEPROM_IOC_READ_BYTES); });
    EXPECT_EQ(rc, -32771);
    EXPECT_NE(err.find("nicht Initialisiert"), std::string::npos) << err;
    EXPECT_EQ(config_Get(8), 0);
    EXPECT_EQ(pnDevice_GetID(), -1);
    EXPECT_TRUE(board.events().empty());
}

// ---- config_Get, GetReference, pnDevice_GetID ------------------------------------------------

TEST_F(EepromTest, FeatureBitsAreReadOnceAndKept)
{
    // The chosen bits sit at the edges of the bitmap and of its bytes: 7 and 8 lie on both sides
    // of a byte boundary, 0 and 127 are the first and last.
    ee::set_features(board, ee::feature_bitmap({ 0, 7, 8, 39, 127 }));
    EXPECT_EQ(config_Get(128), 0); // the bitmap is read first, then the bit is checked
    struct {
        unsigned bit;
        int set;
    } cases[] = { { 0, 1 }, { 1, 0 }, { 6, 0 }, { 7, 1 }, { 8, 1 }, { 9, 0 }, { 38, 0 }, { 39, 1 }, { 40, 0 },
        { 126, 0 }, { 127, 1 }, { 128, 0 }, { 0xFFFFFFFFu, 0 } };
    for (const auto& c : cases)
        EXPECT_EQ(config_Get(c.bit), c.set) << c.bit;
    EXPECT_EQ(GetReference(), 2500.0f);

    // Never refreshed within the process.
    ee::set_features(board, ee::feature_bitmap({}));
    // The store now has no bit set, so 1 and 2500.0 can only come from the copy read earlier. The
    // single features request counted below confirms it.
    EXPECT_EQ(config_Get(8), 1);
    EXPECT_EQ(GetReference(), 2500.0f);
    EXPECT_EQ(board.request_count("eeprom", EEPROM_IOC_GET_FEATURES), 1u);
    EXPECT_TRUE(events().empty());
}

// A failed read must not be kept as an empty bitmap. The first call gets 0 although bit 8 is set,
// the second reads again and finds it, and the third uses the kept copy: three calls, two
// requests.
TEST_F(EepromTest, FeatureReadFailureIsRetried)
{
    ee::set_features(board, ee::feature_bitmap({ 8 }));
    board.fail_request("eeprom", EEPROM_IOC_GET_FEATURES, -32774, 0, 1);
    EXPECT_EQ(config_Get(8), 0);
    EXPECT_EQ(config_Get(8), 1);
    EXPECT_EQ(config_Get(9), 0);
    EXPECT_EQ(board.request_count("eeprom", EEPROM_IOC_GET_FEATURES), 2u);
    EXPECT_EQ(events(), (EventList{ { kRefused, static_cast<std::uint32_t>(-32774) } }));
}

// Bits 8 and 39 are set in the store, so the zeros and the 3300.0 are the fallback values. Three
// calls give three events because a failed open is not remembered.
TEST_F(EepromTest, WithoutTheNodeEveryBitIsClearAndEveryCallStoresAnEvent)
{
    ee::set_features(board, ee::feature_bitmap({ 8, 39 }));
    board.remove_node("eeprom");
    EXPECT_EQ(config_Get(8), 0);
    EXPECT_EQ(config_Get(39), 0);
    EXPECT_EQ(GetReference(), 3300.0f);
    EXPECT_EQ(events(), (EventList(3, { kOpenFailed, 0xFFFFFFFFu })));
}

TEST_F(EepromTest, ReferenceWithoutFeature39)
{
    // Sets the neighbours of bit 39 and leaves 39 itself clear, so an index that is off by one
    // would give 2500.0.
    ee::set_features(board, ee::feature_bitmap({ 38, 40 }));
    EXPECT_EQ(GetReference(), 3300.0f);
}

// 0xFF has to come back as 255, because -1 is the result for a failed read. The library asks for
// six bytes but uses the first; the other five hold different values to show that.
TEST_F(EepromTest, DeviceIdentifierIsByte470Unsigned)
{
    for (unsigned char id : { 0xFF, 0x00, 0x17 }) {
        ee::write(board, 470, { id, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE });
        EXPECT_EQ(pnDevice_GetID(), id);
    }
    EXPECT_EQ(accesses(board), (std::vector<Access>(3, read_access(470, 6))));
    board.fail_request("eeprom", EEPROM_IOC_READ_BYTES, -32772, 0, 1);
    EXPECT_EQ(pnDevice_GetID(), -1);
    EXPECT_EQ(events(), (EventList{ { kRefused, static_cast<std::uint32_t>(-32772) } }));
}

// ---- eeprom_restore --------------------------------------------------------------------------

// A device whose EEPROM has used length `used`, and an image of the same device with other
// settings, sealed with valid CRC words.
struct RestoreCase {
    Bytes device;
    Bytes image;
};

// Builds both sides from the factory image. The used length goes into bytes 12 and 13, high byte
// first: 300 becomes 0x01 0x2C. The device is sealed before it is copied, so both start out with
// valid CRC words.
RestoreCase same_device(unsigned used)
{
    RestoreCase c;
    c.device = ee::factory_image();
    c.device[12] = static_cast<unsigned char>(used >> 8);
    c.device[13] = static_cast<unsigned char>(used);
    ee::seal(c.device);
    c.image = c.device;
    for (std::size_t i = 168; i < ee::kSize; ++i)
        c.image[i] = static_cast<unsigned char>(i * 7 + 3);
    // Header bytes outside the identity may differ; they are never written.
    c.image[4] = 0x99;
    // Bytes 14, 100 and 131 are covered by the header CRC (bytes 12 to 163) but are not compared
    // with the device, so an image that differs here must still be accepted.
    c.image[14] = 0x42;
    c.image[100] = 0x55;
    c.image[131] = 0x66;
    // Needed a second time: the pattern has overwritten the CRC words of the later blocks, and the
    // changed bytes make the old header and settings words invalid.
    ee::seal(c.image);
    return c;
}

// Runs a restore in two steps. prepare() sets up device and file, then restore() calls the library
// on `path`. The request log and the store then show what was read and written.
class Restore : public EepromTest {
protected:
    // Puts the device's EEPROM in place and the image (cut or padded to `file_size`) in a file.
    std::string prepare(const RestoreCase& c, std::size_t file_size = ee::kSize)
    {
        // The request log is emptied at the end of the setup, so accesses() starts with the
        // restore's own requests even when a test calls prepare() again in a loop.
        ee::write(board, 0, c.device);
        Bytes file = c.image;
        file.resize(file_size, 0xEE);
        path = root.file("saved/eeprom.img");
        fwtest::write_file(path, std::string(file.begin(), file.end()));
        board.clear_requests();
        return path;
    }

    // Without `out` the restore must print nothing, which a test then checks without asking for
    // it. A test that expects a message passes `out` and compares the text itself.
    int restore(std::string* out = nullptr)
    {
        int rc = 0;
        std::string text = fwtest::capture_stdout([&] { rc = eeprom_restore(path.c_str()); });
        if (out)
            *out = text;
        else
            EXPECT_EQ(text, "");
        return rc;
    }

    // The restore refused the image after reading the EEPROM, and wrote nothing.
    void expect_refused_after_reading(const RestoreCase& c)
    {
        EXPECT_EQ(restore(), -1);
        EXPECT_EQ(accesses(board), (std::vector<Access>{ read_access(0, 1024) }));
        EXPECT_EQ(ee::read(board), c.device);
    }

    // Set by prepare(). A test may point it elsewhere before calling restore(), as the
    // missing-file and directory tests do.
    std::string path;
};

// With 512 bytes used, one write of 512 - 164 = 348 bytes is expected. The store must then hold
// three parts: the device's bytes 0 to 163, the image's 164 to 511 and the device's from 512 on.
TEST_F(Restore, SameDeviceWritesBytes164ToTheUsedLengthOnce)
{
    RestoreCase c = same_device(512);
    prepare(c);
    ASSERT_EQ(restore(), 0);
    EXPECT_EQ(
        accesses(board), (std::vector<Access>{ read_access(0, 1024), write_access(164, slice(c.image, 164, 512)) }));
    Bytes expected = slice(c.device, 0, 164);
    Bytes settings = slice(c.image, 164, 512), rest = slice(c.device, 512, 1024);
    expected.insert(expected.end(), settings.begin(), settings.end());
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(ee::read(board), expected);
    EXPECT_EQ(fwtest::read_file(path), std::string(c.image.begin(), c.image.end())); // only read
    EXPECT_TRUE(events().empty());
}

TEST_F(Restore, UsedLengthLimitsAndFileLength)
{
    // Accepted used lengths run from 256 to 1024. A block that begins below the used length must
    // be whole in the file because its CRC covers all of it. With 300 used, 136 bytes are written
    // (164 to 299), yet the file needs 512 bytes and 511 is refused.
    struct Case {
        unsigned used;
        std::size_t file_size;
        int rc;
    } cases[] = {
        { 256, 256, 0 }, // no block below the used length
        { 300, 512, 0 }, // the block at 256 only: 136 bytes written
        { 300, 511, -1 }, // the block at 256 is not whole in the file
        { 512, 1024, 0 },
        { 513, 768, 0 }, // blocks at 256 and 512
        { 1024, 1024, 0 }, // every block
        { 1024, 1023, -1 },
        { 1025, 1024, -1 }, // more than the EEPROM holds
        { 255, 1024, -1 }, // less than the header and settings
        { 0, 1024, -1 },
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << "used " << k.used << ", file " << k.file_size);
        RestoreCase c = same_device(k.used);
        prepare(c, k.file_size);
        if (k.rc != 0) {
            expect_refused_after_reading(c);
            continue;
        }
        ASSERT_EQ(restore(), 0);
        EXPECT_EQ(accesses(board),
            (std::vector<Access>{ read_access(0, 1024), write_access(164, slice(c.image, 164, k.used)) }));
        // Whatever the used length, the bytes before 164 and from the used length on must still be
        // the device's own.
        EXPECT_EQ(slice(ee::read(board), 0, 164), slice(c.device, 0, 164));
        EXPECT_EQ(slice(ee::read(board), k.used, 1024), slice(c.device, k.used, 1024));
    }
}

TEST_F(Restore, ImageOfAnotherDeviceIsRefused)
{
    // Used length, serial number and both identity ranges; each byte alone makes another device.
    for (std::size_t at : { 12u, 13u, 20u, 26u, 27u, 28u, 31u, 132u, 150u, 163u }) {
        SCOPED_TRACE(at);
        RestoreCase c = same_device(512);
        // Sealing after the flip keeps the CRC words valid, so the refusal must come from the
        // comparison with the device. Flipping byte 12 turns the used length 512 into 768 and byte
        // 13 turns it into 513; both are lengths that a restore accepts in themselves.
        c.image[at] ^= 0x01;
        ee::seal(c.image);
        prepare(c);
        expect_refused_after_reading(c);
    }
}

TEST_F(Restore, EveryCrcWordIsChecked)
{
    struct Case {
        unsigned used;
        std::size_t changed; // a byte changed after sealing
    } cases[] = {
        { 512, 8 }, // the header CRC word
        { 512, 100 }, // a header byte
        { 512, 164 }, // the settings CRC word
        { 512, 200 }, // a settings byte
        { 512, 256 }, // the block CRC word
        { 512, 511 }, // the last byte of the block
        { 1024, 600 }, // a byte of the block at 512
        { 1024, 1023 },
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.changed);
        RestoreCase c = same_device(k.used);
        // Changed after sealing and not sealed again, so a CRC no longer matches. Byte 100 shows
        // this best: same_device() alters it too, and there the image is accepted because it is
        // sealed afterwards.
        c.image[k.changed] ^= 0x80;
        prepare(c);
        expect_refused_after_reading(c);
    }
}

TEST_F(Restore, BlocksFromTheUsedLengthOnAreNotChecked)
{
    // The check covers blocks that start below the used length. With 300 that is the block at 256,
    // so damage at 512 and 600 goes unnoticed and 136 bytes are written.
    RestoreCase c = same_device(300);
    c.image[600] ^= 0x80; // in the block at 512, beyond the used length
    c.image[512] ^= 0x80; // its CRC word
    prepare(c);
    EXPECT_EQ(restore(), 0);
    EXPECT_EQ(
        accesses(board), (std::vector<Access>{ read_access(0, 1024), write_access(164, slice(c.image, 164, 300)) }));
}

// A file needs at least 256 bytes, the header and the settings. The open count of 0 shows that the
// file is judged before the EEPROM node is touched; a null path ends the same way.
TEST_F(Restore, ShortOrMissingFileFailsBeforeReadingTheEeprom)
{
    RestoreCase c = same_device(512);
    for (std::size_t size : { 0u, 200u, 255u }) {
        SCOPED_TRACE(size);
        prepare(c, size);
        EXPECT_EQ(restore(), -1);
    }
    path = root.path() + "/no/such/image";
    EXPECT_EQ(restore(), -1);
    EXPECT_EQ(eeprom_restore(nullptr), -1);
    EXPECT_EQ(board.open_count("eeprom"), 0u);
    EXPECT_TRUE(board.requests("eeprom").empty());
    EXPECT_EQ(ee::read(board), c.device);
}

TEST_F(Restore, ImageThatCannotBeOpenedForUpdateFailsBeforeReadingTheEeprom)
{
    // A directory: large enough, but not a file that opens for update.
    RestoreCase c = same_device(512);
    // The entries are there to make the directory's reported size grow. The assertion on st_size
    // guards the premise: below 256 the restore would fail for its size, and the test would pass
    // for the wrong reason.
    prepare(c);
    path = root.path() + "/saved/image-dir";
    for (int i = 0; i < 32; ++i)
        fwtest::write_file(root.file("saved/image-dir/entry-with-a-long-name-" + std::to_string(i)), "x");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    ASSERT_GE(st.st_size, 256);
    EXPECT_EQ(restore(), -1);
    EXPECT_EQ(board.open_count("eeprom"), 0u);
    EXPECT_TRUE(board.requests("eeprom").empty());
    EXPECT_TRUE(events().empty());
}

TEST_F(Restore, OutOfMemoryPrintsItsMessage)
{
    RestoreCase c = same_device(512);
    prepare(c);
    for (int which : { 1, 2 }) { // the image's buffer, then the EEPROM's
        SCOPED_TRACE(which);
        std::string out;
        int rc = 0;
        out = fwtest::capture_stdout([&] {
            // Armed inside the capture and directly around the call, so nothrow allocations made
            // while the capture is set up do not use up the count. That is why this test does not
            // go through restore(). Resetting it keeps an unused count from hitting later code.
            g_fail_nothrow_array_new = which;
            rc = eeprom_restore(path.c_str());
            g_fail_nothrow_array_new = 0;
        });
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(out, "eeprom_restore: Nicht genuegend Speicher vorhanden!\n");
    }
    // Both buffers are obtained before the node is opened, so neither failure leaves a trace in
    // the EEPROM's log.
    EXPECT_EQ(board.open_count("eeprom"), 0u);
    EXPECT_TRUE(board.requests("eeprom").empty());
    EXPECT_EQ(ee::read(board), c.device);
}

TEST_F(Restore, UnreadableEepromPrintsItsMessage)
{
    RestoreCase c = same_device(512);
    prepare(c);
    board.fail_request("eeprom", EEPROM_IOC_READ_BYTES, -32775, 0, 1);
    std::string out;
    EXPECT_EQ(restore(&out), -1);
    EXPECT_EQ(out, "eeprom_restore: Konnte EEPROM nicht auslesen!\n");
    EXPECT_EQ(board.request_count("eeprom", EEPROM_IOC_WRITE_BYTES), 0u);
    EXPECT_EQ(events(), (EventList{ { kRefused, static_cast<std::uint32_t>(-32775) } }));

    // Empties the event list so that the second half, with the node gone, can be compared on its
    // own. The printed message is the same in both cases; the event tells them apart.
    board.clear_events();
    board.remove_node("eeprom");
    EXPECT_EQ(restore(&out), -1);
    EXPECT_EQ(out, "eeprom_restore: Konnte EEPROM nicht auslesen!\n");
    EXPECT_EQ(events(), (EventList{ { kOpenFailed, 0xFFFFFFFFu } }));
}

// The number in the message is the length of the refused write, 512 - 164 = 348. A count of one
// write request shows that the restore does not try again.
TEST_F(Restore, RefusedWritePrintsTheLength)
{
    RestoreCase c = same_device(512);
    prepare(c);
    board.fail_request("eeprom", EEPROM_IOC_WRITE_BYTES, -1, EIO, 1);
    std::string out;
    EXPECT_EQ(restore(&out), -1);
    EXPECT_EQ(out, "eeprom_restore: Konnte EEPROM-Daten 348 nicht sichern!\n");
    EXPECT_EQ(board.request_count("eeprom", EEPROM_IOC_WRITE_BYTES), 1u);
    EXPECT_EQ(ee::read(board), c.device);
    EXPECT_EQ(events(), (EventList{ { kRefused, 0xFFFFFFFFu } }));
}

// ---- the simulated EEPROM and fwsim eeprom ---------------------------------------------------

// The library's CRC routine, as the restore uses it.
std::uint32_t library_crc(const Bytes& b, std::size_t first, std::size_t end)
{
    // `end` is exclusive, and `first` is the byte after the stored word, since a CRC word does not
    // cover itself. The start value 0 and the final inversion belong together; changing one alone
    // would no longer match the stored words.
    return ~mlv_crc32_le(0, b.data() + first, end - first);
}

TEST(FwsimEeprom, InitLaysDownAFactoryEepromWithValidCrcs)
{
    fwtest::TempRoot root;
    std::string fwsim = fwtest::program_command("fwsim");
    ASSERT_EQ(fwtest::run_command(fwsim + " init " + root.path() + " --features 8,12,39"), 0);
    // Built without init(), so it shows what the separate fwsim process left behind instead of
    // laying down a new board.
    fwsim::Board board;
    Bytes store = ee::read(board);
    ASSERT_EQ(store.size(), 1024u);
    unsigned used = (store[12] << 8) | store[13];
    EXPECT_GE(used, 256u);
    EXPECT_EQ(be32(store, 8), library_crc(store, 12, 164));
    EXPECT_EQ(be32(store, 164), library_crc(store, 168, 256));
    // A block's word covers the rest of its 256 bytes, even when the used length ends inside the
    // block. For b = 256 the word is at 256 to 259 and covers 260 to 511.
    for (std::size_t b = 256; b < used; b += 256)
        EXPECT_EQ(be32(store, b), library_crc(store, b + 4, b + 256)) << b;
    EXPECT_EQ(slice(store, 200, 204), (Bytes{ 192, 168, 0, 100 }));
    EXPECT_EQ(slice(store, 206, 210), (Bytes{ 255, 255, 255, 0 }));
    EXPECT_EQ(store[470], 0x17);

    ee::Bitmap bitmap = ee::features(board);
    // Bit n is in byte n / 8 with the value 1 << (n % 8). Bits 8 and 12 give 0x01 + 0x10 = 0x11 in
    // byte 1, and bit 39 gives 0x80 in byte 4.
    EXPECT_EQ(Bytes(bitmap.begin(), bitmap.end()), (Bytes{ 0, 0x11, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }));
    std::string out;
    EXPECT_EQ(fwtest::run_command(fwsim + " eeprom features", &out), 0);
    EXPECT_EQ(out, "8,12,39\n");
    EXPECT_EQ(fwtest::run_command(fwsim + " eeprom features none"), 0);
    EXPECT_EQ(fwtest::run_command(fwsim + " eeprom features", &out), 0);
    EXPECT_EQ(out, "none\n");
    EXPECT_EQ(fwtest::run_command(fwsim + " eeprom features 3,128", &out, true), 1);
    EXPECT_EQ(out, "fwsim: feature bit 128 is not 0-127\n");
}

TEST(FwsimEeprom, InitWithoutFeaturesAndWithABadList)
{
    fwtest::TempRoot root;
    std::string fwsim = fwtest::program_command("fwsim");
    ASSERT_EQ(fwtest::run_command(fwsim + " init " + root.path()), 0);
    ee::Bitmap none{};
    EXPECT_EQ(ee::features(fwsim::Board()), none);
    std::string out;
    // The empty entry between the two commas makes the list invalid; init ends with status 1
    // instead of skipping it.
    EXPECT_EQ(fwtest::run_command(fwsim + " init " + root.path() + "/b2 --features 8,,9", &out, true), 1);
    EXPECT_EQ(out, "fwsim: bad feature list \"8,,9\" (expected bits 0-127 as 8,12,39)\n");
}

TEST(FwsimEeprom, GetSetAndDump)
{
    fwtest::TempRoot root;
    fwsim::Board board;
    board.init();
    std::string fwsim = fwtest::program_command("fwsim");
    std::string out;
    // The offset may be hexadecimal or decimal: 0x3F0 here and 1008 below are the same place. The
    // bytes may be joined or separated by spaces.
    EXPECT_EQ(fwtest::run_command(fwsim + " eeprom set 0x3F0 C0A8 00 01", &out), 0);
    EXPECT_EQ(slice(ee::read(board), 0x3F0, 0x3F4), (Bytes{ 0xC0, 0xA8, 0x00, 0x01 }));
    EXPECT_EQ(fwtest::run_command(fwsim + " eeprom get 1008 5", &out), 0);
    EXPECT_EQ(out, "C0 A8 00 01 FF\n");
    EXPECT_EQ(fwtest::run_command(fwsim + " eeprom dump", &out), 0);
    // Byte 8 begins the header CRC word and so depends on the contents. It is taken from the store
    // instead of being written into the expected text.
    EXPECT_EQ(out.substr(0, 32), "000: 00 01 04 00 00 00 00 00 " + fwsim::hex(&ee::read(board)[8], 1) + " ");
    EXPECT_NE(
        out.find("\n3F0: C0 A8 00 01 FF FF FF FF FF FF FF FF FF FF FF FF |................|\n"), std::string::npos)
        << out;
    // 1024 bytes at 16 to a line.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 64);

    EXPECT_EQ(fwtest::run_command(fwsim + " eeprom set 1022 000000", &out, true), 1);
    EXPECT_EQ(out, "fwsim: range 1022+3 leaves the EEPROM's 1024 bytes\n");
    EXPECT_EQ(fwtest::run_command(fwsim + " eeprom set 10 0G", &out, true), 1);
    EXPECT_EQ(out, "fwsim: bad hexadecimal bytes \"0G\"\n");
    EXPECT_EQ(fwtest::run_command(fwsim + " eeprom get 1024 0", &out, true), 1);
    EXPECT_EQ(out, "fwsim: range 1024+0 leaves the EEPROM's 1024 bytes\n");
}

// The two writes fall under different CRC words: 200 lies in the settings, covered by the word at
// 164, and 274 in the block at 256. The caller sends no CRC word itself.
TEST(FwsimEeprom, WritesThroughTheDriverKeepTheCrcWordsValid)
{
    fwtest::TempRoot root;
    fwsim::Board board;
    board.init();
    unsigned char ip[6] = { 10, 0, 0, 1, 0, 0 };
    EepromAccess a{ 200, 6, ip };
    ASSERT_EQ(eeprom_rw(&a, sizeof a, EEPROM_IOC_WRITE_BYTES), 0);
    unsigned char contrast = 0x33;
    a = { 274, 1, &contrast };
    ASSERT_EQ(eeprom_rw(&a, sizeof a, EEPROM_IOC_WRITE_BYTES), 0);
    Bytes store = ee::read(board);
    Bytes sealed = store;
    // Sealing a copy changes nothing if its CRC words are already valid, so comparing the copy
    // with the store checks them all at once.
    ee::seal(sealed);
    EXPECT_EQ(store, sealed);
    EXPECT_EQ(store[274], 0x33);
    EXPECT_EQ(slice(store, 200, 206), (Bytes{ 10, 0, 0, 1, 0, 0 }));
}

// ---- fwctl info and fwctl eeprom -------------------------------------------------------------

TEST(FwctlInfo, ShowsIdentifierSerialReferenceAndFeatures)
{
    fwtest::TempRoot root;
    fwsim::Board board;
    board.init();
    ee::set_features(board, ee::feature_bitmap({ 8, 39, 58, 100 }));
    std::string out;
    EXPECT_EQ(fwtest::run_command(fwctl("info"), &out), 0);
    EXPECT_EQ(out,
        "device identifier: 23\n"
        "serial number:     20240517004213\n"
        "reference:         2500.0\n"
        "features:\n"
        "    8  an AS-Interface master is fitted\n"
        "   39  measurement reference 2500.0\n"
        "   58  external MAX706 watchdog\n"
        "  100  not used by the library\n");
    EXPECT_EQ(fwtest::run_command(fwctl("--json info"), &out), 0);
    EXPECT_EQ(out,
        "{\"device_id\": 23, \"serial\": \"20240517004213\", \"reference\": 2500.0, \"features\": ["
        "{\"bit\": 8, \"meaning\": \"an AS-Interface master is fitted\"}, "
        "{\"bit\": 39, \"meaning\": \"measurement reference 2500.0\"}, "
        "{\"bit\": 58, \"meaning\": \"external MAX706 watchdog\"}, "
        "{\"bit\": 100, \"meaning\": \"not used by the library\"}]}\n");

    ee::set_features(board, {});
    // The serial number is shown as the hexadecimal digits of the seven bytes from 20 on, leading
    // zero included. The eighth byte, 0x77 at 27, must not appear, although a restore does compare
    // it.
    ee::write(board, 20, { 0x0A, 0xBC, 0x00, 0x01, 0x02, 0x03, 0xFE, 0x77 });
    // A new fwctl process reads the bitmap afresh, so it sees the cleared features even though the
    // library keeps its copy for the life of a process.
    EXPECT_EQ(fwtest::run_command(fwctl("info"), &out), 0);
    EXPECT_EQ(out,
        "device identifier: 23\n"
        "serial number:     0ABC00010203FE\n"
        "reference:         3300.0\n"
        "features:          none\n");

    board.remove_node("eeprom");
    EXPECT_EQ(fwtest::run_command(fwctl("info"), &out, true), 1);
    EXPECT_EQ(out, "fwctl: the EEPROM cannot be read (result -32771)\n");
}

TEST(FwctlEeprom, SaveAndRestoreCarryTheSettingsOverARepair)
{
    fwtest::TempRoot root;
    fwsim::Board board;
    board.init();
    std::string saved = root.file("service/device.eeprom");
    std::string out;
    ASSERT_EQ(fwtest::run_command(fwctl("net set ip 10.20.30.40"), &out), 0);
    ASSERT_EQ(fwtest::run_command(fwctl("eeprom save " + saved), &out), 0);
    EXPECT_EQ(out, "EEPROM saved to " + saved + " (1024 bytes)\n");
    Bytes before = ee::read(board);
    EXPECT_EQ(fwtest::read_file(saved), std::string(before.begin(), before.end()));

    // The repair loses the settings; the saved image brings them back.
    ASSERT_EQ(fwtest::run_command(fwctl("net set ip 192.168.0.100")), 0);
    ASSERT_EQ(fwtest::run_command(fwctl("eeprom restore " + saved), &out), 0);
    EXPECT_EQ(out, "EEPROM settings restored from " + saved + "\n");
    // Compares the whole store, so the CRC words must match again too, not just the address.
    EXPECT_EQ(ee::read(board), before);

    // Another device's image is refused.
    ee::write(board, 20, { 0x11 });
    EXPECT_EQ(fwtest::run_command(fwctl("eeprom restore " + saved), &out, true), 1);
    EXPECT_EQ(out,
        "fwctl: " + saved
            + ": not restored (not a saved EEPROM of this device with valid CRC words, or the EEPROM refused)\n");

    EXPECT_EQ(fwtest::run_command(fwctl("eeprom save " + root.path() + "/missing/dir/x"), &out, true), 1);
    EXPECT_EQ(out, "fwctl: " + root.path() + "/missing/dir/x: No such file or directory\n");
}

} // namespace
