// Link core, session (link records, greeting, features, opening, select, yield, tables).
//
// The error and packet tables, the dictionary records that read them, and the
// error texts of an environment.
#include "link/session/error_dictionary.h"

#include "link/env/environment.h"
#include "link/session/link_record.h"

#include <cstdio>
#include <cstring>

extern "C" {

// Every link_error_code that has a text. Codes without a row (12-20, 26-31,
// 999, the device-level codes) are shown as "Error " and the number.
const dict_row link_error_table[] = {
    {"No VeloTrix problem encountered.", 0},
    {"VeloTrix connection was lost.", 1},
    {"VeloTrix received inconsistent data.", 2},
    {"QXGet out of sequence.", 3},
    {"QXPutNext received a bad token.", 4},
    {"QXPut out of sequence.", 5},
    {"QXPutData buffer overflow.", 6},
    {"VeloTrix machine number overflow.", 7},
    {"VeloTrix process out of memory.", 8},
    {"VeloTrix could not accept socket connection.", 9},
    {"Deferred VeloTrix connection is still unconnected.", 10},
    {"Unexpected or missing call of QXEndPacket.", 21},
    {"QXNextPacket called while the current packet has unread data.", 22},
    {"QXNextPacket read in an unknown packet head.", 23},
    {"Encountered unexpected end of VeloTrix packet.", 24},
    {"VeloTrix put or get was aborted before affecting the link.", 25},
    {"Connected VeloTrix program has closed the link, but there might still be data underway.", 11},
    {"Uninitialized VeloTrix environment.", 32},
    {"Insufficient arguments to open a VeloTrix link.", 33},
    {"Unavailable VeloTrix protocol specified.", 34},
    {"VeloTrix connection mode unavailable.", 35},
    {"VeloTrix executable launch unsupported.", 36},
    {"Cannot launch VeloTrix program again from the same file", 37},
    {"Insufficient memory to launch VeloTrix program.", 38},
    {"VeloTrix found no parent link to connect to.", 39},
    {"VeloTrix linkname already in use.", 40},
    {"Specified VeloTrix linkname was not found to be listening.", 41},
    {"VeloTrix linkname missing or malformed.", 42},
    {"VeloTrix location unreachable or not in the proper form.", 43},
    {"VeloTrix resource missing or unavailable.", 44},
    {"VeloTrix program failed to launch because a resource or library was missing.", 45},
    {"Could not find VeloTrix executable", 46},
    {"Unable to convert from given character encoding to VeloTrix encoding", 48},
    {"Unable to convert from VeloTrix encoding to requested character encoding", 49},
    {"VeloTrix encountered invalid character data in given character encoding.", 47},
    {"Specified file is not a VeloTrix executable.", 50},
    {"Unable to create VeloTrix synchronization object.", 51},
    {"Yield function terminated VeloTrix operation.", 52},
    {"Unknown VeloTrix problem encountered.", -1},
    {nullptr, 0},
};

// Packet head names and the packet_code QXNextPacket answers for them; code 0
// means no packet.
const dict_row packet_table[] = {
    {"CallPacket", 7},
    {"EvaluatePacket", 13},
    {"ReturnPacket", 3},
    {"InputNamePacket", 8},
    {"Enter", 14},
    {"EnterTextPacket", 14},
    {"EnterExpressionPacket", 15},
    {"OutputNamePacket", 9},
    {"ReturnTextPacket", 4},
    {"ReturnExpressionPacket", 16},
    {"DisplayPacket", 11},
    {"DisplayEndPacket", 12},
    {"MessagePacket", 5},
    {"TextPacket", 2},
    {"InputPacket", 1},
    {"InputStringPacket", 21},
    {"MenuPacket", 6},
    {"SyntaxPacket", 10},
    {"ErrorPacket", 10},
    {"SuspendPacket", 17},
    {"ResumePacket", 18},
    {"BeginDialogPacket", 19},
    {"EndDialogPacket", 20},
    {nullptr, 0},
};

} // extern "C"

namespace {

// The row at index i of a table of rows of row_size bytes.
const unsigned char *row_at(const dictionary_record *dictionary, int64_t i, int64_t row_size)
{
    return reinterpret_cast<const unsigned char *>(dictionary->table) + i * row_size;
}

const char *row_name(const unsigned char *row)
{
    const char *name;
    std::memcpy(&name, row, sizeof name);
    return name;
}

int64_t row_code(const unsigned char *row)
{
    int64_t code;
    std::memcpy(&code, row + sizeof(const char *), sizeof code);
    return code;
}

bool usable(const dictionary_record *dictionary, int64_t row_size)
{
    return dictionary && dictionary->table && row_size >= static_cast<int64_t>(sizeof(dict_row));
}

} // namespace

extern "C" {

dictionary_record *get_dict(int64_t code, qxallocate_fn allocate, qxrelease_fn release)
{
    if (!allocate || !release)
        return nullptr;
    auto *dictionary = static_cast<dictionary_record *>(allocate(sizeof(dictionary_record)));
    if (!dictionary)
        return nullptr;
    dictionary->code = static_cast<uint16_t>(code);
    dictionary->table = nullptr;
    dictionary->allocate = allocate;
    dictionary->release = release;
    switch (code) {
    case QXDICT_ERRORS:
        bind_dict_table(dictionary, link_error_table);
        return dictionary;
    case QXDICT_PACKETS:
        bind_dict_table(dictionary, packet_table);
        return dictionary;
    default:
        release_dict(dictionary);
        return nullptr;
    }
}

void bind_dict_table(dictionary_record *dictionary, const dict_row *table)
{
    if (dictionary)
        dictionary->table = table;
}

void release_dict(dictionary_record *dictionary)
{
    if (dictionary)
        dictionary->release(dictionary);
}

void _release_dict(dictionary_record *) {}

const char *_code2name(const dictionary_record *dictionary, int64_t code, int64_t row_size)
{
    if (!usable(dictionary, row_size))
        return nullptr;
    for (int64_t i = 0;; ++i) {
        const unsigned char *row = row_at(dictionary, i, row_size);
        const char *name = row_name(row);
        if (!name)
            return nullptr;
        if (row_code(row) == code)
            return name;
    }
}

const void *_name2dict(const dictionary_record *dictionary, const char *name, int64_t row_size)
{
    if (!usable(dictionary, row_size) || !name)
        return nullptr;
    for (int64_t i = 0;; ++i) {
        const unsigned char *row = row_at(dictionary, i, row_size);
        const char *row_text = row_name(row);
        if (!row_text)
            return nullptr;
        if (std::strcmp(row_text, name) == 0)
            return row;
    }
}

int64_t _name2code(const dictionary_record *dictionary, const char *name, int64_t row_size)
{
    const void *row = _name2dict(dictionary, name, row_size);
    return row ? row_code(static_cast<const unsigned char *>(row)) : 0;
}

const void *_index2dict(const dictionary_record *dictionary, int64_t index, int64_t row_size)
{
    if (!usable(dictionary, row_size) || index < 0)
        return nullptr;
    for (int64_t i = 0;; ++i) {
        const unsigned char *row = row_at(dictionary, i, row_size);
        if (!row_name(row))
            return nullptr;
        if (i == index)
            return row;
    }
}

const char *code2name(const dictionary_record *dictionary, int64_t code)
{
    return _code2name(dictionary, code, sizeof(dict_row));
}

const dict_row *name2dict(const dictionary_record *dictionary, const char *name)
{
    return static_cast<const dict_row *>(_name2dict(dictionary, name, sizeof(dict_row)));
}

int64_t name2code(const dictionary_record *dictionary, const char *name)
{
    return _name2code(dictionary, name, sizeof(dict_row));
}

const char *QXErrorString(environment_record *env, int64_t code)
{
    if (!env)
        return nullptr;
    if (const char *text = code2name(env->error_dictionary, code))
        return text;
    // The scratch field holds "Error " and all 20 digits of any 64-bit code.
    std::snprintf(env->error_text, sizeof env->error_text, "Error %llu",
                  static_cast<unsigned long long>(static_cast<uint64_t>(code)));
    return env->error_text;
}

const char *QXErrorMessage(link_record *link)
{
    if (!link)
        return nullptr;
    return QXErrorString(QXEnclosingEnvironment(QXLinkEnvironment(link)), QXError(link));
}

} // extern "C"
