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

// The rows of both tables come from the lists in link/velotrix.h, in their
// order. Codes without a row (QX_LINK_CODES_WITHOUT_TEXT, and any other) are
// shown as "Error " and the number.
#define QX_DICT_ROW(name, value, text) {text, name},
const dict_row link_error_table[] = {
    QX_LINK_ERRORS(QX_DICT_ROW)
    {nullptr, 0},
};

// Packet head names and the packet_code QXNextPacket answers for them;
// QXPKT_NONE, 0, is no packet.
#define QX_PACKET_ROW(name, value, head) {head, name},
const dict_row packet_table[] = {
    QX_PACKETS(QX_PACKET_ROW)
    {nullptr, 0},
};
#undef QX_PACKET_ROW
#undef QX_DICT_ROW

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
