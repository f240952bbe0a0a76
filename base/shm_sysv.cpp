// System V shared-memory backend: a segment keyed by ftok of the key file
// "/tmp/<name>" with project 8, made with mode 0600.
//
// The key file lies in a directory every user can write to, so it is opened
// relative to a checked descriptor of "/tmp", never through a symlink, and
// removed only when this user owns it.
//
// Removal: a plain destroy removes a segment that a record made by new
// (mode 1) created, and the key file of a segment it created; a segment made
// by open (mode 2), or attached, stays unless a complete destruction was
// asked. A failing maker removes only what it created itself.
#include "base/shm_backends.h"

#include "base/shared_dir.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qxshm {
namespace {

constexpr char kKeyDirectory[] = "/tmp";
constexpr char kKeyPrefix[] = "/tmp/";
constexpr size_t kKeyPrefixLength = sizeof kKeyPrefix - 1;
constexpr int kProject = 8;
constexpr int kGetRounds = 100;

const char *key_file_name(const qxshmobject *object) { return object->system_name + kKeyPrefixLength; }

char *key_file_path(qxshmenv *env, const char *name)
{
    const size_t length = std::strlen(name);
    auto *path = static_cast<char *>(env->allocate(kKeyPrefixLength + length + 1));
    if (!path)
        return nullptr;
    std::memcpy(path, kKeyPrefix, kKeyPrefixLength);
    std::memcpy(path + kKeyPrefixLength, name, length + 1);
    return path;
}

// Removes the key file when this user owns it (and, given, it is still the
// file that was made).
void remove_key_file(const char *name, const struct stat *same)
{
    int dir = qxshared_dir_open_path(kKeyDirectory, 0);
    if (dir < 0)
        return;
    qxshared_dir_remove(dir, name, same);
    close(dir);
}

// Makes the key file, or finds it. false when it cannot be had.
bool make_key_file(const char *name, bool *created, struct stat *made)
{
    int dir = qxshared_dir_open_path(kKeyDirectory, 0);
    if (dir < 0)
        return false;
    int made_here = 0;
    int fd = qxshared_dir_open_object(dir, name, O_RDWR | O_CREAT, 0644, S_IFREG, 0, &made_here);
    close(dir);
    if (fd < 0)
        return false;
    const bool known = fstat(fd, made) == 0;
    close(fd);
    *created = made_here != 0;
    if (!known) {
        if (*created)
            remove_key_file(name, nullptr);
        return false;
    }
    return true;
}

bool owned(int id)
{
    struct shmid_ds info;
    return shmctl(id, IPC_STAT, &info) == 0 && info.shm_perm.uid == geteuid();
}

// The segment of key: created exclusively, or an existing one of at least
// size bytes. -1 with the status when it fails.
int get_segment(key_t key, uint64_t size, bool *created, int32_t *status)
{
    for (int round = 0; round < kGetRounds;) {
        int id = shmget(key, size, IPC_CREAT | IPC_EXCL | 0600);
        if (id >= 0) {
            *created = true;
            return id;
        }
        if (errno == EINTR)
            continue;
        if (errno != EEXIST)
            return -1;
        id = shmget(key, size, 0600);
        if (id >= 0) {
            *created = false;
            if (!owned(id)) {
                set_status(status, QXSHM_DENIED);
                return -1;
            }
            return id;
        }
        if (errno == EACCES) {
            set_status(status, QXSHM_DENIED);
            return -1;
        }
        if (errno == EINTR)
            continue;
        if (errno != ENOENT)
            return -1; // EINVAL: the existing segment is smaller than size
        ++round;       // it vanished meanwhile: try again
    }
    return -1;
}

void *attach(int id)
{
    void *address;
    do {
        address = shmat(id, nullptr, 0);
    } while (address == reinterpret_cast<void *>(-1) && errno == EINTR);
    return address;
}

qxshmobject *make(qxshmenv *env, void *storage, const char *name, uint64_t size, int32_t *status)
{
    set_status(status, QXSHM_ERROR);
    if (!acceptable(name, size))
        return nullptr;
    qxshmobject *object = begin_record(env, storage);
    if (!object)
        return nullptr;
    object->system_name = key_file_path(env, name);
    bool key_created = false;
    struct stat key_file;
    if (!object->system_name || !make_key_file(name, &key_created, &key_file)) {
        release_record(object);
        return nullptr;
    }
    bool created = false;
    int id = -1;
    void *address = reinterpret_cast<void *>(-1);
    key_t key = ftok(object->system_name, kProject);
    if (key != -1)
        id = get_segment(key, size, &created, status);
    if (id >= 0) {
        address = attach(id);
        if (address == reinterpret_cast<void *>(-1) && created)
            shmctl(id, IPC_RMID, nullptr);
    }
    if (address == reinterpret_cast<void *>(-1)) {
        if (key_created && (id < 0 || created))
            remove_key_file(name, &key_file);
        release_record(object);
        return nullptr;
    }
    object->existed = created ? 0 : 1;
    object->address = address;
    object->size = size;
    object->handle = id;
    object->key = key;
    set_status(status, created ? QXSHM_CREATED : QXSHM_ATTACHED);
    return object;
}

// Lets the system objects go by the removal rules.
void let_go(qxshmobject *object)
{
    if (object->handle == -1)
        return;
    if (!object->existed && object->system_name)
        remove_key_file(key_file_name(object), nullptr);
    if (object->address)
        shmdt(object->address);
    if ((object->mode == 1 && !object->existed) || object->remove)
        shmctl(object->handle, IPC_RMID, nullptr);
    object->address = nullptr;
    object->size = 0;
    object->handle = -1;
}

} // namespace

qxshmobject *sysv_new(qxshmenv *env, const char *name, uint64_t size, int32_t *status)
{
    return make(env, nullptr, name, size, status);
}

qxshmobject *sysv_initialize(qxshmenv *env, void *storage, const char *name, uint64_t size, int32_t *status)
{
    return make(env, storage, name, size, status);
}

qxshmobject *sysv_open(qxshmenv *env, const char *name, uint64_t size, int32_t *status)
{
    qxshmobject *object = make(env, nullptr, name, size, status);
    if (object)
        object->mode = 2;
    return object;
}

void sysv_destroy(qxshmobject *object)
{
    let_go(object);
    release_record(object);
}

void sysv_safe_destroy(qxshmobject *object) { let_go(object); }

void sysv_completely_destroy(qxshmobject *object)
{
    object->mode = 1;
    object->remove = 1;
    sysv_destroy(object);
}

void sysv_remove_by_name(const char *name)
{
    if (name[0] == '/')
        ++name;
    if (!qxshared_dir_name_ok(name))
        return;
    char path[kKeyPrefixLength + QXSHARED_DIR_NAME_MAX + 1];
    std::memcpy(path, kKeyPrefix, kKeyPrefixLength);
    std::memcpy(path + kKeyPrefixLength, name, std::strlen(name) + 1);
    int dir = qxshared_dir_open_path(kKeyDirectory, 0);
    if (dir < 0)
        return;
    struct stat key_file;
    if (qxshared_dir_stat(dir, name, &key_file) == 0 && S_ISREG(key_file.st_mode)) {
        key_t key = ftok(path, kProject);
        int id = key == -1 ? -1 : shmget(key, 0, 0);
        if (id >= 0 && owned(id))
            shmctl(id, IPC_RMID, nullptr);
        qxshared_dir_remove(dir, name, &key_file);
    }
    close(dir);
}

} // namespace qxshm
