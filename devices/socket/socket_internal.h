// What the socket device's source files share among themselves: the
// preamble's words, the rule of who may connect to a local-only listener,
// and the steps every connect ends with. Not exported from the library.
#ifndef VELOTRIX_DEVICES_SOCKET_SOCKET_INTERNAL_H
#define VELOTRIX_DEVICES_SOCKET_SOCKET_INTERNAL_H

#include "devices/socket/socket_device.h"

#include <cstddef>
#include <cstdint>

namespace velotrix::socket {

// Runs the world's host lookup unless it ran; false when it cannot run.
bool ensure_host_lookup(socket_world *world);

// Copies text into a field of field_size bytes, cut to fit.
void copy_bounded(char *field, size_t field_size, const char *text);

// Closes the data descriptor unless it is the adopted one; sets it to -1.
void close_data_socket(socket_device *device);

// The preamble's words as read off the data connection, each cut at its
// terminator ("Y" or a comma), which is not kept.
struct preamble {
    char words[SOCKET_PREAMBLE_WORDS][SOCKET_PREAMBLE_WORD + 1] = {};
    int count = 0;
};

// Reads words through socket_read until one ends with "Y": true with the
// words, false when a read does not bring one byte, a word grows past
// SOCKET_PREAMBLE_WORD bytes or the words past SOCKET_PREAMBLE_WORDS.
bool read_preamble(socket_device *device, preamble *words);

// The listener's question: a word equal to "need_msg_port".
bool asks_for_message_port(const preamble &words);

// The connector's answer: the port of a word beginning with "msg_port=",
// its remainder read as a decimal number (leading white space and a sign
// allowed, what follows the digits ignored); 0 (no message connection)
// without one, or for a number outside 1 to 65535.
uint16_t offered_message_port(const preamble &words);

// Whether a local-only listener keeps a connection from this IPv4 address
// (host order): a loopback address (127.0.0.0/8) or an address of one of
// this machine's interfaces.
bool address_is_this_machine(uint32_t address);

// The peer's IPv4 address (host order) and port of a connected socket;
// false when it has none.
bool peer_of(int fd, uint32_t *address, uint16_t *port);

// A fresh yield data record for one transfer wait (reason 3 read, 4 write),
// with the devices' sleep parameter.
void reset_transfer_yield(yield_data *data, int64_t reason);

// Registers the device's handler in the message-handler table (the reader
// is socket_readmsg); true also when it has none to register.
bool register_handler(socket_device *device);

// The handler a connect installs when none is set: it drops the message.
void ignore_message(void *cookie, int32_t code, int32_t argument);

} // namespace velotrix::socket

#endif
