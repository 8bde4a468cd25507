// Retain memory: the field requests of the retain driver, each field's shared-memory block mapped
// into the caller's address space, and the four whole-area requests. No state lives between
// calls: every operation opens "/dev/retain", issues its request (two when a mapping fails) and
// closes the device.
#include "firmware/retain.h"

#include "common/no_throw.h"
#include "common/paths.h"
#include "common/unique_fd.h"
#include "eeprom/rtai_shm.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

// These records cross into the driver as raw memory; a change of layout that alters a size stops
// the build here.
static_assert(sizeof(RsysRequest) == 16, "RsysRequest is the driver's 16-byte record");
static_assert(sizeof(RsysChangeRequest) == 22, "RsysChangeRequest is the driver's 22-byte record");
static_assert(sizeof(RsysInfo) == 24, "RsysInfo is the driver's 24-byte record");

namespace {

constexpr const char kNode[] = "/dev/retain";

// Building the path can throw, which is why the exported functions run their work inside
// no_throw().
fw::UniqueFd open_retain()
{
    std::string path = fw::resolve_path(kNode);
    return fw::UniqueFd(::open(path.c_str(), O_RDWR));
}

// The record is zeroed first, so the block name and every other byte not set below reach the
// driver as zeros.
RsysRequest request_for(const RsysField& field, int accessor)
{
    RsysRequest r;
    std::memset(&r, 0, sizeof r);
    r.id = field.id;
    // Only the low 16 bits are passed on: accessor 65537 arrives as 1.
    r.accessor = static_cast<std::uint16_t>(accessor);
    r.size = field.size;
    return r;
}

// The name number of a block name that the driver returned in an 8-byte field (not necessarily
// terminated).
std::uint32_t block_number(const char (&name)[8])
{
    // Eight characters and a terminator, for a name that fills its whole field.
    char text[9];
    std::memcpy(text, name, sizeof name);
    text[8] = '\0';
    return fw::shm::name_number(text);
}

// Attaches a field's block: an odd size maps one byte more.
void* map_block(const char (&name)[8], std::uint16_t size)
{
    // Size 5 maps 6 bytes and size 6 stays 6. The sum is made in 32 bits, so 65535 gives 65536 and
    // does not wrap to 0.
    std::uint32_t length = size + (size & 1u);
    return fw::shm::attach(block_number(name), length);
}

// Works from the block's name, not its address, so callers need the name from the driver's reply.
void detach_block(const char (&name)[8])
{
    fw::shm::release(block_number(name));
}

// The request's result with the driver's errno kept through the close that follows.
struct Outcome {
    int result;
    int error;
};

// errno is read directly after the request, before a close or a detach can change it. After a
// successful request it is simply the value left from earlier.
Outcome issue(const fw::UniqueFd& fd, unsigned long request, void* arg)
{
    int result = ::ioctl(fd.get(), request, arg);
    return { result, errno };
}

// Set and get: the request, then the mapping of the block the driver named.
int create_or_look_up(RsysField* field, int accessor, unsigned long request, int open_failure, int map_failure)
{
    if (field == nullptr)
        return RSYS_ERR_ARGUMENT;
    // Cleared before the first step that can fail, so a null `data` marks a field without a
    // mapping. A field that is still mapped should be released first: its address is forgotten
    // here, and give_up() refuses a null `data`.
    field->data = nullptr;
    RsysRequest r = request_for(*field, accessor);
    fw::UniqueFd fd = open_retain();
    if (!fd)
        return open_failure;
    Outcome o = issue(fd, request, &r);
    if (o.result != 0) {
        // Closed by hand before errno is set; left to the destructor, the close would come last
        // and could overwrite it.
        fd.reset();
        errno = o.error;
        return o.result;
    }
    // Only a get takes over the driver's size; after a set the caller's value stays. The mapping
    // below uses the size in the reply either way.
    if (request == RSYS_IOC_GET_FIELD)
        field->size = r.size;
    void* address = map_block(r.block, r.size);
    // The driver has already granted the field, so it is given back with the same record. This
    // second request is the reason the device is still open here.
    if (address == nullptr) {
        ::ioctl(fd.get(), RSYS_IOC_RELEASE_FIELD, &r);
        return map_failure;
    }
    field->data = address;
    return 0;
}

// Delete and release: the request, then the block named in the reply is detached.
int give_up(RsysField* field, int accessor, unsigned long request, int open_failure)
{
    // Null `data` means nothing is mapped, so a second release of the same field ends here without
    // reaching the driver.
    if (field == nullptr || field->data == nullptr)
        return RSYS_ERR_ARGUMENT;
    RsysRequest r = request_for(*field, accessor);
    fw::UniqueFd fd = open_retain();
    if (!fd)
        return open_failure;
    Outcome o = issue(fd, request, &r);
    fd.reset();
    // Only a successful request ends the mapping. After a refusal `data` is still valid and the
    // call can be repeated.
    if (o.result == 0) {
        detach_block(r.block);
        field->data = nullptr;
    }
    // Set last, because detaching may change errno too.
    errno = o.error;
    return o.result;
}

// A whole-area request: open, one request, close.
int area_request(unsigned long request, void* arg, int open_failure)
{
    fw::UniqueFd fd = open_retain();
    if (!fd)
        return open_failure;
    Outcome o = issue(fd, request, arg);
    fd.reset();
    errno = o.error;
    return o.result;
}

} // namespace

extern "C" int rsys_UAccSetField(RsysField* field, int accessor)
{
    return fw::no_throw(RSYS_ERR_OPEN_SET,
        [&] { return create_or_look_up(field, accessor, RSYS_IOC_SET_FIELD, RSYS_ERR_OPEN_SET, RSYS_ERR_MAP_SET); });
}

extern "C" int rsys_UAccGetField(RsysField* field, int accessor)
{
    return fw::no_throw(RSYS_ERR_OPEN_GET,
        [&] { return create_or_look_up(field, accessor, RSYS_IOC_GET_FIELD, RSYS_ERR_OPEN_GET, RSYS_ERR_MAP_GET); });
}

// Moves a mapped field to the size the caller has put in field->size. After a successful request
// the old address must no longer be used, even if the result is RSYS_ERR_MAP_CHANGE; read
// field->data again.
extern "C" int rsys_UAccChangeField(RsysField* field, int accessor)
{
    return fw::no_throw(RSYS_ERR_OPEN_CHANGE, [&] {
        if (field == nullptr || field->data == nullptr)
            return RSYS_ERR_ARGUMENT;
        RsysChangeRequest c;
        std::memset(&c, 0, sizeof c);
        c.id = field->id;
        c.accessor = static_cast<std::uint16_t>(accessor);
        c.size = field->size;
        // Prepared now for the release below: the change record has a different layout and cannot
        // serve for that request.
        RsysRequest r = request_for(*field, accessor);
        fw::UniqueFd fd = open_retain();
        if (!fd)
            return RSYS_ERR_OPEN_CHANGE;
        Outcome o = issue(fd, RSYS_IOC_CHANGE_FIELD, &c);
        if (o.result != 0) {
            fd.reset();
            errno = o.error;
            return o.result;
        }
        // The new block is attached before the old one is detached, and the old one goes whether
        // or not the attach worked.
        void* address = map_block(c.new_block, c.size);
        detach_block(c.old_block);
        field->data = address;
        // With `data` null, rsys_UAccReleaseField() would refuse the field, so the release has to
        // be made here.
        if (address == nullptr) {
            ::ioctl(fd.get(), RSYS_IOC_RELEASE_FIELD, &r);
            return RSYS_ERR_MAP_CHANGE;
        }
        return 0;
    });
}

extern "C" int rsys_UAccDeleteField(RsysField* field, int accessor)
{
    return fw::no_throw(
        RSYS_ERR_OPEN_DELETE, [&] { return give_up(field, accessor, RSYS_IOC_DELETE_FIELD, RSYS_ERR_OPEN_DELETE); });
}

extern "C" int rsys_UAccReleaseField(RsysField* field, int accessor)
{
    return fw::no_throw(
        RSYS_ERR_OPEN_RELEASE, [&] { return give_up(field, accessor, RSYS_IOC_RELEASE_FIELD, RSYS_ERR_OPEN_RELEASE); });
}

extern "C" int rsys_UAccGetInfo(RsysInfo* info)
{
    if (info == nullptr)
        return RSYS_ERR_ARGUMENT;
    return fw::no_throw(RSYS_ERR_OPEN_INFO, [&] { return area_request(RSYS_IOC_GET_INFO, info, RSYS_ERR_OPEN_INFO); });
}

extern "C" int rsys_UAccSaveRetainData(void)
{
    return fw::no_throw(RSYS_ERR_OPEN_SAVE, [] { return area_request(RSYS_IOC_SAVE, nullptr, RSYS_ERR_OPEN_SAVE); });
}

extern "C" int rsys_UAccGetFlashAdr(uint32_t* address)
{
    return fw::no_throw(RSYS_ERR_OPEN_FLASH, [&] {
        fw::UniqueFd fd = open_retain();
        if (!fd) {
            std::printf("%s: %s laesst sich nicht oeffnen\n", "rsys_UAccGetFlashAdr", kNode);
            return RSYS_ERR_OPEN_FLASH;
        }
        // The driver writes its answer straight through the caller's pointer; nothing is copied
        // here.
        Outcome o = issue(fd, RSYS_IOC_GET_FLASH_ADDRESS, address);
        fd.reset();
        errno = o.error;
        return o.result;
    });
}

extern "C" int rsys_UAccResetErrState(void)
{
    // A failed open gives the same code as in rsys_UAccSaveRetainData(), so the two cannot be told
    // apart by it.
    return fw::no_throw(
        RSYS_ERR_OPEN_SAVE, [] { return area_request(RSYS_IOC_RESET_ERROR, nullptr, RSYS_ERR_OPEN_SAVE); });
}

// The short forms fix the accessor at 1; a caller with another accessor number uses the rsys_UAcc
// functions directly.
extern "C" int rsys_SetField(RsysField* field)
{
    return rsys_UAccSetField(field, 1);
}
extern "C" int rsys_GetField(RsysField* field)
{
    return rsys_UAccGetField(field, 1);
}
extern "C" int rsys_ChangeField(RsysField* field)
{
    return rsys_UAccChangeField(field, 1);
}
extern "C" int rsys_DeleteField(RsysField* field)
{
    return rsys_UAccDeleteField(field, 1);
}
extern "C" int rsys_ReleaseField(RsysField* field)
{
    return rsys_UAccReleaseField(field, 1);
}
extern "C" int rsys_GetInfo(RsysInfo* info)
{
    return rsys_UAccGetInfo(info);
}
extern "C" int rsys_ClearRetainErr(void)
{
    return rsys_UAccResetErrState();
}
