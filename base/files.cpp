/*
 * Wraps POSIX file calls in C functions that report failure through their return values. The two
 * program queries share one search and differ only in the test applied to each stat result, and
 * the lock calls share one description of the locked range. Strings handed out come from the
 * caller's allocate function, while the search releases its own temporaries before it returns.
 * Loading a directory by path opens it and passes the descriptor to the loader for descriptors,
 * which empties the table before it reads an entry.
 */
#include "base/files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct flock whole_file(short type)
{
    struct flock lock;
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    // A length of 0 reaches to the end of the file however far it grows, so data appended later is
    // covered too.
    lock.l_len = 0;
    return lock;
}

using candidate_test = bool (*)(const struct stat &);

bool has_execute_bit(const struct stat &status) { return (status.st_mode & (S_IXUSR | S_IXGRP)) != 0; }
bool is_regular_file(const struct stat &status) { return S_ISREG(status.st_mode); }

// A stat that fails, for a missing file or a directory that cannot be searched, counts as "does
// not qualify" and lets the search go on.
bool qualifies(const char *path, candidate_test test)
{
    struct stat status;
    return stat(path, &status) == 0 && test(status);
}

// Examines the name, then the name in each directory of "PATH": 1 at the
// first candidate that qualifies, 0 when none does, -1 when memory runs out.
int search_program(const char *name, qxallocate_fn allocate, qxrelease_fn release, candidate_test test)
{
    if (!name)
        return 0;
    if (!allocate || !release)
        return -1;
    if (qualifies(name, test))
        return 1;
    const char *value = std::getenv("PATH");
    // An unset "PATH" is handled like an empty one: the loop still runs once, on one empty field,
    // and tries "/" plus the name.
    if (!value)
        value = "";
    size_t path_length = std::strlen(value);
    size_t name_length = std::strlen(name);
    auto *list = static_cast<char *>(allocate(path_length + 1));
    if (!list)
        return -1;
    // The split below writes terminators over the colons, so it works on a copy and leaves the
    // environment string intact.
    std::memcpy(list, value, path_length + 1);
    int result = 0;
    // Every field in order, the last one included; an empty field stays an
    // empty directory.
    for (char *field = list;;) {
        char *colon = std::strchr(field, ':');
        if (colon)
            *colon = '\0';
        size_t dir_length = std::strlen(field);
        // Room for the directory, a slash, the name and the terminator: "/bin" with "ls" takes 4 +
        // 1 + 2 + 1 = 8 bytes.
        auto *candidate = static_cast<char *>(allocate(dir_length + 1 + name_length + 1));
        if (!candidate) {
            result = -1;
            break;
        }
        std::memcpy(candidate, field, dir_length);
        candidate[dir_length] = '/';
        std::memcpy(candidate + dir_length + 1, name, name_length + 1);
        bool found = qualifies(candidate, test);
        release(candidate);
        if (found) {
            result = 1;
            break;
        }
        if (!colon)
            break;
        field = colon + 1;
    }
    release(list);
    return result;
}

} // namespace

extern "C" {

int qxfile_lock(int descriptor)
{
    struct flock lock = whole_file(F_WRLCK);
    while (fcntl(descriptor, F_SETLKW, &lock) != 0) {
        if (errno != EINTR)
            return 0;
    }
    return 1;
}

int qxfile_unlock(int descriptor)
{
    struct flock lock = whole_file(F_UNLCK);
    return fcntl(descriptor, F_SETLK, &lock) == 0 ? 1 : 0;
}

int qxfile_is_locked(int descriptor)
{
    struct flock lock = whole_file(F_WRLCK);
    // F_GETLK places no lock. It overwrites the structure with a conflicting lock, or sets only
    // the type to F_UNLCK when there is none.
    if (fcntl(descriptor, F_GETLK, &lock) != 0)
        return -1;
    return lock.l_type == F_UNLCK ? 0 : static_cast<int>(lock.l_pid);
}

int qxfile_executable_q(const char *name, qxallocate_fn allocate, qxrelease_fn release)
{
    return search_program(name, allocate, release, has_execute_bit);
}

int qxfile_exists_q(const char *name, qxallocate_fn allocate, qxrelease_fn release)
{
    return search_program(name, allocate, release, is_regular_file);
}

char *qxfile_get_exe_name_from_command(const char *command, qxallocate_fn allocate, qxrelease_fn)
{
    if (!command || !allocate)
        return nullptr;
    size_t length = std::strlen(command);
    // The word never outgrows the command. Quoted text is gathered right
    // after the word and joins it when its quote closes.
    auto *word = static_cast<char *>(allocate(length + 1));
    if (!word)
        return nullptr;
    size_t kept = 0, quoted = 0;
    bool in_quotes = false;
    // Outside quotes a character joins the word, inside it the quoted text.
    auto put = [&](char c) {
        if (in_quotes)
            word[kept + quoted++] = c;
        else
            word[kept++] = c;
    };
    for (size_t i = 0; i < length; i++) {
        char c = command[i];
        if (c == '\'' || c == '"') {
            in_quotes = !in_quotes;
            if (!in_quotes) {
                kept += quoted;
                quoted = 0;
            }
        } else if (c == '\\') {
            // A backslash at the very end has no character to act on and is kept as it is.
            if (i + 1 == length) {
                put('\\');
                break;
            }
            char next = command[++i];
            if (next != ' ')
                put('\\');
            put(next);
        } else if (c == ' ' && !in_quotes) {
            break;
        } else {
            put(c);
        }
    }
    // A quote left open drops what it gathered.
    word[kept] = '\0';
    return word;
}

char *qxfile_clear_quotes(const char *text, int64_t length, qxallocate_fn allocate, qxrelease_fn)
{
    if (!text || length < 0 || !allocate)
        return nullptr;
    auto size = static_cast<size_t>(length);
    auto *copy = static_cast<char *>(allocate(size + 1));
    if (!copy)
        return nullptr;
    // Clearing the extra byte as well supplies the terminator for both copies below.
    std::memset(copy, 0, size + 1);
    // The size test comes first so that an empty text is not read and size - 2 cannot wrap. A text
    // of just two equal quotes yields an empty string.
    if (size >= 2 && (text[0] == '\'' || text[0] == '"') && text[size - 1] == text[0])
        std::memcpy(copy, text + 1, size - 2);
    else
        std::memcpy(copy, text, size);
    return copy;
}

int qxfile_load_dir_names_at(int directory, qxhashtable *table)
{
    if (!table || qxhashtable_clear(table) != 1)
        return -1;
    if (directory < 0)
        return 0;
    // The stream takes a descriptor of its own; the caller's stays open.
    int own = fcntl(directory, F_DUPFD_CLOEXEC, 0);
    // On success the stream owns the descriptor and closedir closes it; on failure it still has to
    // be closed here.
    DIR *stream = own >= 0 ? fdopendir(own) : nullptr;
    if (!stream) {
        if (own >= 0)
            close(own);
        return 0;
    }
    // A duplicated descriptor shares its file offset with the original, so without the rewind a
    // directory the caller had already read would appear partly or wholly empty.
    rewinddir(stream);
    const int32_t present = 1;
    while (struct dirent *entry = readdir(stream)) {
        // An entry that cannot be stored is left out; the others still count.
        int err = 0;
        qxhashtable_set(table, entry->d_name, QX_TV_CSTRING, std::strlen(entry->d_name), &present, QX_TV_INT32, 0,
                        &err);
    }
    closedir(stream);
    return 0;
}

int qxfile_load_dir_names(const char *path, qxhashtable *table)
{
    if (!path || !table)
        return -1;
    int directory = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failed open is passed on as a negative descriptor on purpose: the table is still cleared
    // and the result is 0.
    int result = qxfile_load_dir_names_at(directory, table);
    if (directory >= 0)
        close(directory);
    return result;
}

} // extern "C"
