// The ordered package list of a directory: the list of its "autoinst.ini" when it has one,
// otherwise its package files in version order.
#include "firmware/ini.h"
#include "firmware/pkg.h"

#include "common/no_throw.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fw::pkg {
namespace {

constexpr const char kIniName[] = "autoinst.ini";
constexpr std::size_t kPathRoom = 999; // characters of a directory text and a value together

// The directory path, at most 999 characters, with a trailing '/' unless it is empty or has one.
std::string directory_text(const char* dir)
{
    std::string text(dir ? dir : "");
    if (text.size() > kPathRoom)
        text.resize(kPathRoom);
    if (!text.empty() && text.back() != '/')
        text += '/';
    return text;
}

// Appends an entry for `dir_text` + `name` behind `*tail`; false when it cannot be allocated.
bool append(PackListEntry**& tail, const std::string& dir_text, const std::string& name)
{
    const std::size_t length = dir_text.size() + name.size();
    auto* entry = static_cast<PackListEntry*>(std::malloc(sizeof(PackListEntry) + length + 1));
    if (entry == nullptr)
        return false;
    std::memcpy(entry->text, dir_text.data(), dir_text.size());
    std::memcpy(entry->text + dir_text.size(), name.data(), name.size());
    entry->text[length] = '\0';
    entry->next = nullptr;
    entry->path = entry->text;
    entry->name = entry->text + dir_text.size();
    *tail = entry;
    tail = &entry->next;
    return true;
}

void release(PackList* list)
{
    for (PackListEntry* e = *list; e != nullptr;) {
        PackListEntry* next = e->next;
        std::free(e);
        e = next;
    }
    *list = nullptr;
}

// A list under construction: released unless it is handed over.
class Building {
public:
    Building() = default;
    Building(const Building&) = delete;
    Building& operator=(const Building&) = delete;
    ~Building() { release(&head_); }

    bool append(const std::string& dir_text, const std::string& name) { return pkg::append(tail_, dir_text, name); }
    PackList take()
    {
        PackList head = head_;
        head_ = nullptr;
        tail_ = &head_;
        return head;
    }

private:
    PackList head_ = nullptr;
    PackListEntry** tail_ = &head_;
};

// The names of a directory listing, released with the listing.
struct Names {
    struct dirent** names = nullptr;
    int count = 0;
    ~Names()
    {
        for (int i = 0; i < count; ++i)
            std::free(names[i]);
        std::free(names);
    }
};

int by_ini(const char* dir, PackList* list)
{
    const std::string dir_text = directory_text(dir);
    const std::string ini = dir_text + kIniName;
    struct stat st;
    if (::stat(ini.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return PKG_NO_AUTOINST_INI;
    std::printf("File %s found, looking for entries ...\n", kIniName);
    Building found;
    // A value gets the room the directory text leaves; a directory that leaves none forms no entry.
    const std::size_t room = dir_text.size() < kPathRoom ? kPathRoom - dir_text.size() : 0;
    int entries = 0;
    for (int n = 0;; ++n) {
        const std::string key = "package" + std::to_string(n);
        char value[1000];
        if (ini_getkey_string(ini.c_str(), "packages", key.c_str(), value, sizeof value, nullptr) != 0) {
            std::printf(
                "%d packages configured. Next key '%s' doesn't exist in %s file.\n", entries, key.c_str(), kIniName);
            *list = found.take();
            return PKG_OK;
        }
        if (room == 0)
            continue;
        std::string name(value);
        if (name.size() > room)
            name.resize(room);
        if (!found.append(dir_text, name)) {
            std::printf("%s(%d): Memory allocation failed!\n", __FILE__, __LINE__);
            *list = nullptr;
            return PKG_ERR_NO_MEMORY;
        }
        ++entries;
    }
}

// The package-name test: not "." or "..", and ending in ".zip", ".tgz" or ".pack", where the first
// occurrence of the suffix in the name is that ending and not the name's start.
int is_package_name(const struct dirent* e)
{
    const char* name = e->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return 0;
    const std::size_t length = std::strlen(name);
    for (const char* suffix : { ".zip", ".tgz", ".pack" }) {
        const char* at = std::strstr(name, suffix);
        if (at != nullptr && at != name && at + std::strlen(suffix) == name + length)
            return 1;
    }
    return 0;
}

int by_scan(const char* dir, PackList* list)
{
    const std::string dir_text = directory_text(dir);
    *list = nullptr;
    Names listing;
    listing.count = ::scandir(dir_text.c_str(), &listing.names, is_package_name, ::versionsort);
    if (listing.count < 0) {
        listing.count = 0;
        std::printf("no directory %s found. Skipping device.\n", dir_text.c_str());
        return PKG_ERR_NO_DIRECTORY;
    }
    Building found;
    for (int i = 0; i < listing.count; ++i) {
        const std::string name = listing.names[i]->d_name;
        struct stat st;
        if (::stat((dir_text + name).c_str(), &st) == 0 && S_ISREG(st.st_mode) && !found.append(dir_text, name)) {
            std::printf("%s(%d): Memory allocation failed!\n", __FILE__, __LINE__);
            return PKG_ERR_NO_MEMORY;
        }
    }
    *list = found.take();
    return PKG_OK;
}

} // namespace
} // namespace fw::pkg

extern "C" int composePackListByIni(const char* dir, PackList* list)
{
    return fw::no_throw(PKG_ERR_NO_MEMORY, [&] { return fw::pkg::by_ini(dir, list); });
}

extern "C" int composePackListByScan(const char* dir, PackList* list)
{
    return fw::no_throw(PKG_ERR_NO_MEMORY, [&] { return fw::pkg::by_scan(dir, list); });
}

extern "C" int composePackList(const char* dir, PackList* list)
{
    int result = composePackListByIni(dir, list);
    if (result == PKG_NO_AUTOINST_INI) {
        std::printf("No %s file found, looking for files ...\n", "autoinst.ini");
        result = composePackListByScan(dir, list);
        if (result == PKG_ERR_NO_DIRECTORY)
            result = PKG_OK;
    }
    return result;
}

extern "C" void freePackList(PackList* list)
{
    if (list != nullptr)
        fw::pkg::release(list);
}
