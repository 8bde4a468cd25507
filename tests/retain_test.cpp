// Retain memory: the nine requests with their exact records, the mapping of each field's block,
// every failure row, the simulated driver's accessor rules, and retain data across a power cut.
#include "firmware/retain.h"

#include "core/board.h"
#include "devices/board_services.h"
#include "fwtest.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

using fwsim::Board;
namespace retain = fwsim::retain;

// The library talks to two devices, the retain driver for the field itself and rtai_shm for the
// mapping of its block. These are the rtai_shm requests the tests look for: an attach before the
// mapping, a give-back when the mapping fails after an answered attach, and a release when a
// mapped block is detached. A count of kShmRelease requests therefore tells how many mapped blocks
// were let go.
constexpr unsigned long kAttach = 187, kGiveBack = 188, kShmRelease = 189;

// Records are compared as raw bytes, so a value in the wrong place, a wrong length or a stray
// nonzero padding byte fails the test as surely as a wrong field.
std::vector<unsigned char> bytes_of(const void* p, std::size_t n)
{
    auto b = static_cast<const unsigned char*>(p);
    return std::vector<unsigned char>(b, b + n);
}

// The request record the library is to send (native layout, reserved bytes and name zero).
std::vector<unsigned char> field_record(std::uint16_t id, std::uint16_t accessor, std::uint16_t size)
{
    RsysRequest r;
    // Clears padding as well as members. bytes_of copies the whole struct, so a byte left
    // indeterminate here would make the comparison fail at random.
    std::memset(&r, 0, sizeof r);
    r.id = id;
    r.accessor = accessor;
    r.size = size;
    return bytes_of(&r, sizeof r);
}

// Takes the mapped size, not the field's: a field of 5 bytes is expected as 6. The third word goes
// out as zero.
std::vector<unsigned char> attach_record(const std::string& block, std::uint32_t size)
{
    std::uint32_t rec[3] = { retain::block_number(block), size, 0 };
    return bytes_of(rec, sizeof rec);
}

// A release carries only the 4-byte block number, without a size, so tests must remember the
// block's name before the field moves or disappears.
std::vector<unsigned char> name_record(const std::string& block)
{
    std::uint32_t name = retain::block_number(block);
    return bytes_of(&name, 4);
}

// Every test gets a fresh root and board, so field ids can be reused between tests. root is
// declared first, which constructs it before board and destroys it after.
class Retain : public ::testing::Test {
protected:
    fwtest::TempRoot root;
    Board board;

    void SetUp() override { board.init(); }

    // Looks the field up in the simulated driver's own state instead of in the caller's
    // descriptor, so a test can compare what the library reported with what the driver holds.
    retain::Field field(std::uint16_t id)
    {
        for (const retain::Field& f : retain::fields(board))
            if (f.id == id)
                return f;
        // A missing field is a non-fatal failure: the empty Field lets the test run on, and the
        // comparisons made with it may then fail as well.
        ADD_FAILURE() << "no field " << id;
        return {};
    }
};

TEST_F(Retain, SetMapsTheBlockWithAnOddSizeRoundedUp)
{
    RsysField f{ 7, 5, nullptr };
    ASSERT_EQ(rsys_UAccSetField(&f, 0x10003), 0); // only the low 16 bits of the accessor go out
    ASSERT_NE(f.data, nullptr);
    // The rounding concerns the mapping alone; the descriptor and the driver both keep the 5 bytes
    // asked for.
    EXPECT_EQ(f.size, 5);

    auto reqs = board.requests("retain");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].request, 0xC010E304ul);
    EXPECT_EQ(reqs[0].result, 0);
    EXPECT_EQ(reqs[0].record, field_record(7, 3, 5));

    retain::Field d = field(7);
    EXPECT_EQ(d.size, 5);
    // 0x10003 cut to 16 bits is 3, which makes accessor 3 both the owner and the first user.
    EXPECT_EQ(d.owner, 3);
    EXPECT_EQ(d.users, std::vector<std::uint16_t>{ 3 });
    auto shm = board.requests("rtai_shm");
    ASSERT_EQ(shm.size(), 1u);
    EXPECT_EQ(shm[0].request, kAttach);
    EXPECT_EQ(shm[0].record, attach_record(d.block, 6)); // 5 bytes map 6

    // The caller's pointer is the field's data.
    std::memcpy(f.data, "\x01\x02\x03\x04\x05", 5);
    EXPECT_EQ(retain::data(board, 7), (std::vector<unsigned char>{ 1, 2, 3, 4, 5 }));

    // An even size maps exactly.
    RsysField g{ 8, 4, nullptr };
    ASSERT_EQ(rsys_SetField(&g), 0);
    // The call without an accessor argument sends accessor 1.
    EXPECT_EQ(board.requests("retain").back().record, field_record(8, 1, 4));
    EXPECT_EQ(board.requests("rtai_shm").back().record, attach_record(field(8).block, 4));
}

TEST_F(Retain, GetWritesTheDriversSizeBackAndSharesTheData)
{
    RsysField owner{ 21, 3, nullptr };
    ASSERT_EQ(rsys_UAccSetField(&owner, 1), 0);
    std::memcpy(owner.data, "abc", 3);

    // Another process, another accessor, a descriptor of size 0.
    pid_t child = ::fork();
    // The child reports through its exit status, because gtest failures recorded in a forked
    // process never reach the parent. _exit also skips the destructors of the fixture it
    // inherited.
    if (child == 0) {
        RsysField f{ 21, 0, nullptr };
        int rc = rsys_UAccGetField(&f, 2);
        bool ok = rc == 0 && f.size == 3 && f.data && std::memcmp(f.data, "abc", 3) == 0;
        // Written through the child's own mapping. The parent finds the X through its older
        // pointer, which proves one shared block and not a copy made at the get.
        if (ok)
            static_cast<char*>(f.data)[0] = 'X';
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(static_cast<char*>(owner.data)[0], 'X');

    auto reqs = board.requests("retain");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].request, 0xC010E301ul);
    // The size goes out as the descriptor had it, 0. The 3 comes back in the driver's reply, and
    // the attach that follows is sized from it: 3 rounds to 4.
    EXPECT_EQ(reqs[1].record, field_record(21, 2, 0));
    EXPECT_EQ(field(21).users, (std::vector<std::uint16_t>{ 1, 2 }));
    EXPECT_EQ(board.requests("rtai_shm").back().record, attach_record(field(21).block, 4));
}

TEST_F(Retain, ChangeMovesTheDataCopiesAndZeroFillsAndDetachesTheOldBlock)
{
    RsysField f{ 3, 4, nullptr };
    ASSERT_EQ(rsys_ChangeField(&f), RSYS_ERR_ARGUMENT); // not mapped: nothing opened
    EXPECT_EQ(board.open_count("retain"), 0u);
    ASSERT_EQ(rsys_SetField(&f), 0);
    std::memcpy(f.data, "\x11\x22\x33\x44", 4);
    // Must be read before the change, since afterwards the driver knows the field only by its new
    // block.
    std::string old_block = field(3).block;
    board.clear_requests();

    f.size = 7;
    ASSERT_EQ(rsys_ChangeField(&f), 0);
    ASSERT_NE(f.data, nullptr);
    // Four old bytes followed by three zeros, 4 + 3 = 7. The length is passed explicitly because
    // the literal contains zero bytes.
    EXPECT_EQ(std::memcmp(f.data, "\x11\x22\x33\x44\0\0\0", 7), 0);
    retain::Field now = field(3);
    EXPECT_NE(now.block, old_block);
    EXPECT_EQ(now.size, 7);

    auto reqs = board.requests("retain");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].request, 0xC016E302ul);
    // A change has a record type of its own, cleared first for the same reason as in field_record.
    RsysChangeRequest c;
    std::memset(&c, 0, sizeof c);
    c.id = 3;
    c.accessor = 1;
    c.size = 7;
    EXPECT_EQ(reqs[0].record, bytes_of(&c, sizeof c));
    auto shm = board.requests("rtai_shm");
    ASSERT_EQ(shm.size(), 2u);
    // The old block has to stay attached until the new one has been tried, so the order of these
    // two requests is part of the contract.
    EXPECT_EQ(shm[0].record, attach_record(now.block, 8)); // the new block first
    EXPECT_EQ(shm[1].request, kShmRelease); // then the old one is detached
    EXPECT_EQ(shm[1].record, name_record(old_block));
    EXPECT_EQ(shm[1].result, 4);

    // Shrinking keeps the first bytes.
    f.size = 2;
    ASSERT_EQ(rsys_ChangeField(&f), 0);
    EXPECT_EQ(retain::data(board, 3), (std::vector<unsigned char>{ 0x11, 0x22 }));
}

TEST_F(Retain, RefusalsPassThroughAndLeaveTheDescriptor)
{
    RsysField f{ 9, 8, nullptr };
    ASSERT_EQ(rsys_SetField(&f), 0);
    void* mapped = f.data;

    // Set of an existing field: the driver's -1/EEXIST, data 0.
    RsysField again{ 9, 8, reinterpret_cast<void*>(0x1) };
    errno = 0;
    EXPECT_EQ(rsys_SetField(&again), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(again.data, nullptr);

    RsysField missing{ 10, 0, nullptr };
    errno = 0;
    EXPECT_EQ(rsys_GetField(&missing), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(missing.size, 0);

    // Change refused by the driver (another accessor is not the owner): data keeps the old block.
    f.size = 16;
    errno = 0;
    EXPECT_EQ(rsys_UAccChangeField(&f, 2), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(f.data, mapped);

    // A driver's own code below -4095 arrives unchanged, for every request.
    struct Case {
        unsigned long request;
        int (*call)(RsysField*);
    } cases[] = {
        { 0xC016E302ul, rsys_ChangeField },
        { 0xC010E303ul, rsys_DeleteField },
        { 0xC010E305ul, rsys_ReleaseField },
    };
    // One descriptor serves all three requests: each refusal must leave it mapped, or the next
    // call would stop at the argument check with RSYS_ERR_ARGUMENT.
    for (const Case& c : cases) {
        board.fail_request("retain", c.request, -32770, 0, 1);
        EXPECT_EQ(c.call(&f), -32770) << std::hex << c.request;
        EXPECT_EQ(f.data, mapped);
    }
    // Get is tried apart from the table because it starts from an unmapped descriptor and leaves
    // data null on refusal.
    board.fail_request("retain", 0xC010E301ul, -32771, 0, 1);
    RsysField g{ 9, 0, nullptr };
    EXPECT_EQ(rsys_GetField(&g), -32771);
    EXPECT_EQ(g.data, nullptr);
    EXPECT_EQ(g.size, 0); // written back only when the driver accepts
    EXPECT_EQ(board.request_count("rtai_shm", kShmRelease), 0u); // nothing detached
}

// The three stages build on each other: the failed set leaves field 5 in the driver without users,
// the get then finds it there, and the change needs the mapping from the repeated get.
TEST_F(Retain, MappingFailuresReleaseTheField)
{
    // Set: attach answered, mapping fails -> the service takes the block back, the field is released.
    board.fail_mmap("rtai_shm", ENOMEM, 1);
    RsysField f{ 5, 3, nullptr };
    EXPECT_EQ(rsys_UAccSetField(&f, 4), RSYS_ERR_MAP_SET);
    EXPECT_EQ(f.data, nullptr);
    auto reqs = board.requests("retain");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].request, 0xC010E305ul);
    RsysRequest expected;
    std::memset(&expected, 0, sizeof expected);
    expected.id = 5;
    expected.accessor = 4;
    expected.size = 3;
    // The driver's reply to the set has filled in the block name, and the release sends that same
    // record on, so the expected record needs the six name bytes too.
    std::memcpy(expected.block, field(5).block.c_str(), 6);
    EXPECT_EQ(reqs[1].record, bytes_of(&expected, sizeof expected)); // the set reply, as it came back
    EXPECT_EQ(board.requests("rtai_shm").back().request, kGiveBack);
    EXPECT_TRUE(field(5).users.empty());

    // Get: the service refuses the attach; the size stays written back.
    board.fail_request("rtai_shm", kAttach, 0, 0, 1);
    RsysField g{ 5, 0, nullptr };
    EXPECT_EQ(rsys_UAccGetField(&g, 4), RSYS_ERR_MAP_GET);
    EXPECT_EQ(g.data, nullptr);
    EXPECT_EQ(g.size, 3);
    EXPECT_EQ(board.requests("retain").back().request, 0xC010E305ul);

    // Change: the new block cannot be mapped; the old one is detached all the same.
    ASSERT_EQ(rsys_UAccGetField(&g, 4), 0);
    std::string old_block = field(5).block;
    board.clear_requests();
    board.fail_mmap("rtai_shm", ENOMEM, 1);
    g.size = 10;
    EXPECT_EQ(rsys_UAccChangeField(&g, 4), RSYS_ERR_MAP_CHANGE);
    EXPECT_EQ(g.data, nullptr);
    auto retain_reqs = board.requests("retain");
    ASSERT_EQ(retain_reqs.size(), 2u);
    EXPECT_EQ(retain_reqs[0].request, 0xC016E302ul);
    EXPECT_EQ(retain_reqs[1].request, 0xC010E305ul);
    // Unlike after a failed set, the block name is zero here: the change used a different record
    // type, so the driver's reply never reached this one.
    EXPECT_EQ(retain_reqs[1].record, field_record(5, 4, 10)); // the record built before the change
    auto shm = board.requests("rtai_shm");
    // Attach of the new block, give-back after its failed mapping, then release of the old block.
    // The caller ends with no mapping at all, which is why data is null.
    ASSERT_EQ(shm.size(), 3u);
    EXPECT_EQ(shm[1].request, kGiveBack);
    EXPECT_EQ(shm[2].request, kShmRelease);
    EXPECT_EQ(shm[2].record, name_record(old_block));
}

// Two descriptors stand for two users of field 1: f as accessor 1, the owner, and other as
// accessor 2. The refused calls run first, while both are still users.
TEST_F(Retain, DeleteAndReleaseDetachOnlyWhenTheDriverAccepts)
{
    RsysField f{ 1, 2, nullptr };
    ASSERT_EQ(rsys_SetField(&f), 0);
    RsysField other{ 1, 0, nullptr };
    ASSERT_EQ(rsys_UAccGetField(&other, 2), 0);

    // Each row breaks one driver rule: only the owner may delete (EPERM), a delete or change needs
    // the field to itself (EBUSY), and a release must come from a listed user (EINVAL).
    struct Case {
        const char* what;
        RsysField* field;
        int accessor;
        int (*call)(RsysField*, int);
        int error;
    } refused[] = {
        { "delete by another accessor", &other, 2, rsys_UAccDeleteField, EPERM },
        { "delete while another uses it", &f, 1, rsys_UAccDeleteField, EBUSY },
        { "change while another uses it", &f, 1, rsys_UAccChangeField, EBUSY },
        { "release by one that does not use it", &f, 3, rsys_UAccReleaseField, EINVAL },
    };
    for (const Case& c : refused) {
        void* before = c.field->data;
        errno = 0;
        EXPECT_EQ(c.call(c.field, c.accessor), -1) << c.what;
        EXPECT_EQ(errno, c.error) << c.what;
        EXPECT_EQ(c.field->data, before) << c.what;
    }
    EXPECT_EQ(board.request_count("rtai_shm", kShmRelease), 0u);

    std::string block = field(1).block;
    ASSERT_EQ(rsys_UAccReleaseField(&other, 2), 0);
    EXPECT_EQ(other.data, nullptr);
    EXPECT_EQ(board.requests("retain").back().record, field_record(1, 2, 2)); // the size get wrote back
    EXPECT_EQ(board.requests("rtai_shm").back().record, name_record(block));
    EXPECT_EQ(rsys_ReleaseField(&other), RSYS_ERR_ARGUMENT); // not mapped any more

    // Accepted now, although the same call gave EBUSY above: accessor 2 has released the field and
    // the owner is its only user.
    ASSERT_EQ(rsys_DeleteField(&f), 0);
    EXPECT_EQ(f.data, nullptr);
    EXPECT_TRUE(retain::fields(board).empty());
    // One release for each descriptor, other and f. The refused calls and the release of the
    // unmapped descriptor added none.
    EXPECT_EQ(board.request_count("rtai_shm", kShmRelease), 2u);
}

// Change, delete and release also reject a descriptor whose data is null, as there is nothing
// mapped to work on. Set and get accept one, since they create the mapping.
TEST_F(Retain, ArgumentChecksOpenNothing)
{
    RsysField unmapped{ 1, 4, nullptr };
    EXPECT_EQ(rsys_SetField(nullptr), RSYS_ERR_ARGUMENT);
    EXPECT_EQ(rsys_GetField(nullptr), RSYS_ERR_ARGUMENT);
    EXPECT_EQ(rsys_ChangeField(nullptr), RSYS_ERR_ARGUMENT);
    EXPECT_EQ(rsys_DeleteField(nullptr), RSYS_ERR_ARGUMENT);
    EXPECT_EQ(rsys_ReleaseField(nullptr), RSYS_ERR_ARGUMENT);
    EXPECT_EQ(rsys_ChangeField(&unmapped), RSYS_ERR_ARGUMENT);
    EXPECT_EQ(rsys_DeleteField(&unmapped), RSYS_ERR_ARGUMENT);
    EXPECT_EQ(rsys_ReleaseField(&unmapped), RSYS_ERR_ARGUMENT);
    EXPECT_EQ(rsys_GetInfo(nullptr), RSYS_ERR_ARGUMENT);
    EXPECT_EQ(board.open_count("retain"), 0u);
}

TEST_F(Retain, MissingDeviceGivesEachOperationItsCodeAndOnlyTheFlashAddressPrints)
{
    board.remove_node("retain");
    int dummy = 0;
    RsysInfo info;
    std::uint32_t address = 0x55AA55AAu;
    // A non-null data pointer gets change, delete and release past their argument check, so they
    // reach the attempt to open the device.
    RsysField mapped{ 1, 2, &dummy };
    std::string out = fwtest::capture_stdout([&] {
        RsysField f = mapped;
        EXPECT_EQ(rsys_UAccSetField(&f, 1), -5060);
        EXPECT_EQ(f.data, nullptr);
        // Restored because the failed set cleared data; the get clears it again. Change, delete
        // and release share the third copy because a failed open leaves their pointer alone.
        f = mapped;
        EXPECT_EQ(rsys_UAccGetField(&f, 1), -5061);
        f = mapped;
        EXPECT_EQ(rsys_UAccChangeField(&f, 1), -5059);
        EXPECT_EQ(f.data, &dummy);
        EXPECT_EQ(rsys_UAccDeleteField(&f, 1), -5062);
        EXPECT_EQ(rsys_UAccReleaseField(&f, 1), -5063);
        EXPECT_EQ(f.data, &dummy);
        EXPECT_EQ(rsys_UAccGetInfo(&info), -5058);
        EXPECT_EQ(rsys_UAccSaveRetainData(), -5064);
        EXPECT_EQ(rsys_UAccResetErrState(), -5064);
        EXPECT_EQ(rsys_ClearRetainErr(), -5064);
        EXPECT_EQ(rsys_GetInfo(&info), -5058);
    });
    EXPECT_EQ(out, "");
    // Captured apart from the calls above so that the message can be pinned to this one function.
    // The pattern in address shows that a failed call writes nothing to it.
    out = fwtest::capture_stdout([&] { EXPECT_EQ(rsys_UAccGetFlashAdr(&address), -5065); });
    EXPECT_EQ(out, "rsys_UAccGetFlashAdr: /dev/retain laesst sich nicht oeffnen\n");
    EXPECT_EQ(address, 0x55AA55AAu);
}

TEST_F(Retain, WholeAreaRequests)
{
    fwtest::write_file(board.state_path("board.json"), R"({"retain": {"size": 100, "flash_address": 305419896}})");
    // The area holds 100 bytes and counts rounded sizes. Field a takes 42 for its 41 bytes, so 60
    // more would make 102 and is refused, while 58 fills the area exactly.
    RsysField a{ 1, 41, nullptr }, b{ 2, 60, nullptr };
    ASSERT_EQ(rsys_SetField(&a), 0); // 42 bytes of the area
    errno = 0;
    EXPECT_EQ(rsys_SetField(&b), -1);
    EXPECT_EQ(errno, ENOSPC);
    b.size = 58;
    ASSERT_EQ(rsys_SetField(&b), 0);

    std::uint32_t address = 0;
    EXPECT_EQ(rsys_UAccGetFlashAdr(&address), 0);
    EXPECT_EQ(address, 0x12345678u);
    EXPECT_EQ(board.requests("retain").back().request, 0x4004E30Bul);

    RsysInfo info;
    ASSERT_EQ(rsys_GetInfo(&info), 0);
    EXPECT_EQ(board.requests("retain").back().request, 0x4018E307ul);
    EXPECT_EQ(info.word[0], 100u); // area
    // 42 + 58: the byte added by rounding counts as used, otherwise this would be 99.
    EXPECT_EQ(info.word[1], 100u); // in use
    EXPECT_EQ(info.word[2], 2u); // fields
    EXPECT_EQ(info.word[3], 0u); // error state
    EXPECT_EQ(info.word[4], 0u); // saves
    EXPECT_EQ(info.word[5], 0u); // flash image bytes

    EXPECT_EQ(rsys_UAccSaveRetainData(), 0);
    EXPECT_EQ(board.requests("retain").back().request, 0x2000E30Aul);
    EXPECT_TRUE(board.requests("retain").back().record.empty());
    ASSERT_EQ(rsys_GetInfo(&info), 0);
    EXPECT_EQ(info.word[4], 1u);
    // An 8-byte header, 16 bytes for each of the two fields, their rounded data and 4 closing
    // bytes: 8 + 32 + 100 + 4 = 144.
    EXPECT_EQ(info.word[5], 8u + 2 * 16 + 42 + 58 + 4);

    // Refusals of the whole-area requests come back as they are.
    board.fail_request("retain", 0x2000E30Aul, -1, EIO, 1);
    errno = 0;
    EXPECT_EQ(rsys_UAccSaveRetainData(), -1);
    EXPECT_EQ(errno, EIO);
    board.fail_request("retain", 0x4004E30Bul, -1, EFAULT, 1);
    EXPECT_EQ(rsys_UAccGetFlashAdr(&address), -1);
    board.fail_request("retain", 0x2000E30Cul, -1, EPERM, 1);
    EXPECT_EQ(rsys_ClearRetainErr(), -1);
    board.fail_request("retain", 0x4018E307ul, -1, EIO, 1);
    EXPECT_EQ(rsys_GetInfo(&info), -1);
}

TEST_F(Retain, SavedDataSurvivesAPowerCutAndUnsavedDataDoesNot)
{
    // A program creates two fields, saves, then changes one and adds a third without saving.
    pid_t child = ::fork();
    if (child == 0) {
        RsysField kept{ 100, 5, nullptr }, changed{ 101, 2, nullptr }, lost{ 102, 4, nullptr };
        bool ok = rsys_SetField(&kept) == 0 && rsys_SetField(&changed) == 0;
        if (ok) {
            std::memcpy(kept.data, "HELLO", 5);
            std::memcpy(changed.data, "ab", 2);
            ok = rsys_UAccSaveRetainData() == 0;
        }
        if (ok) {
            // Comes after the save, so it reaches the shared block but not the flash image. The
            // restarted program must read "ab", not "zz".
            std::memcpy(changed.data, "zz", 2);
            ok = rsys_SetField(&lost) == 0;
        }
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(WEXITSTATUS(status), 0);

    fwsim::board_services::power_cycle(board);

    // The restarted program finds its saved fields again, as they were saved.
    RsysField kept{ 100, 0, nullptr }, changed{ 101, 0, nullptr }, lost{ 102, 0, nullptr };
    ASSERT_EQ(rsys_GetField(&kept), 0);
    EXPECT_EQ(kept.size, 5);
    EXPECT_EQ(std::memcmp(kept.data, "HELLO", 5), 0);
    ASSERT_EQ(rsys_GetField(&changed), 0);
    EXPECT_EQ(std::memcmp(changed.data, "ab", 2), 0);
    errno = 0;
    EXPECT_EQ(rsys_GetField(&lost), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(field(100).owner, 1);
    EXPECT_EQ(field(100).users, std::vector<std::uint16_t>{ 1 });

    // The flash image, byte for byte.
    std::string image = fwtest::read_file(retain::flash_path(board));
    // 52 bytes for the two saved fields, with the 5 data bytes of field 100 padded to 6. Field 102
    // was created after the save and has no part in it.
    ASSERT_EQ(image.size(), 8u + 16 + 6 + 16 + 2 + 4);
    // Numbers in the image are big-endian whatever the host; the last two bytes here are the field
    // count, 2. The explicit length keeps the string from ending at its first zero byte.
    EXPECT_EQ(image.substr(0, 8), std::string("RTNF\0\1\0\2", 8));
    // The first field's id 100 (0x64), size 5 and owner 1, each in two bytes. The size is the one
    // asked for, not the padded one.
    EXPECT_EQ(image.substr(8, 8), std::string("\0\x64\0\x05\0\x01\0\0", 8));
    // The block name takes six bytes and is filled up to eight with zeros, which completes the
    // 16-byte field record before the data.
    EXPECT_EQ(image.substr(16, 8), std::string(field(100).block.c_str(), 6) + std::string(2, '\0'));
    EXPECT_EQ(image.substr(24, 6), std::string("HELLO\0", 6));
}

// Not just the contents but the field itself is gone, so a program has to be ready to create it
// again.
TEST_F(Retain, WithoutASaveAPowerCutLosesEverything)
{
    RsysField f{ 1, 4, nullptr };
    ASSERT_EQ(rsys_SetField(&f), 0);
    fwsim::board_services::power_cycle(board);
    EXPECT_TRUE(retain::fields(board).empty());
    RsysField g{ 1, 0, nullptr };
    EXPECT_EQ(rsys_GetField(&g), -1);
}

TEST_F(Retain, ADamagedFlashImageSetsTheErrorStateUntilItIsReset)
{
    RsysField f{ 1, 4, nullptr };
    ASSERT_EQ(rsys_SetField(&f), 0);
    ASSERT_EQ(rsys_UAccSaveRetainData(), 0);
    std::string image = fwtest::read_file(retain::flash_path(board));
    // Flips one bit inside the first field's record, which covers bytes 8 to 23; byte 20 is the
    // fifth character of its block name. That is enough to have the whole image rejected, with no
    // field restored.
    image[20] ^= 0x01;
    fwtest::write_file(retain::flash_path(board), image);
    fwsim::board_services::power_cycle(board);

    EXPECT_TRUE(retain::fields(board).empty());
    RsysInfo info;
    ASSERT_EQ(rsys_GetInfo(&info), 0);
    EXPECT_EQ(info.word[3], 1u);
    // Only the error state is reset; the next GetInfo shows word 3 back at 0.
    ASSERT_EQ(rsys_ClearRetainErr(), 0);
    EXPECT_EQ(board.requests("retain").back().request, 0x2000E30Cul);
    ASSERT_EQ(rsys_GetInfo(&info), 0);
    EXPECT_EQ(info.word[3], 0u);
}

TEST_F(Retain, ProcessesCreatingFieldsAtOnceGetTheirOwnBlocks)
{
    constexpr int kProcesses = 4, kFields = 10;
    pid_t children[kProcesses];
    for (int p = 0; p < kProcesses; ++p) {
        children[p] = ::fork();
        if (children[p] == 0) {
            bool ok = true;
            for (int i = 0; i < kFields && ok; ++i) {
                // The id encodes its creator: process 2 makes fields 200 to 209 as accessor 3, and
                // the check below recovers that owner as id / 100 + 1.
                RsysField f{ static_cast<std::uint16_t>(p * 100 + i), 2, nullptr };
                ok = rsys_UAccSetField(&f, p + 1) == 0;
                // Each field stores its own id. If two processes were handed the same block, one
                // id would overwrite the other and the comparison below would show it.
                if (ok)
                    std::memcpy(f.data, &f.id, 2);
            }
            ::_exit(ok ? 0 : 1);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child killed by a signal has no exit status to read, so it is mapped to -1 and fails
        // the comparison.
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
    }
    auto all = retain::fields(board);
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kProcesses * kFields));
    std::vector<std::string> blocks;
    for (const retain::Field& f : all) {
        EXPECT_EQ(f.owner, f.id / 100 + 1);
        std::vector<unsigned char> data = retain::data(board, f.id);
        ASSERT_EQ(data.size(), 2u);
        std::uint16_t stored;
        std::memcpy(&stored, data.data(), 2);
        EXPECT_EQ(stored, f.id);
        blocks.push_back(f.block);
    }
    // Sorting puts equal names side by side, so adjacent_find reaching the end proves that all 40
    // blocks differ.
    std::sort(blocks.begin(), blocks.end());
    EXPECT_EQ(std::adjacent_find(blocks.begin(), blocks.end()), blocks.end());
}

} // namespace
