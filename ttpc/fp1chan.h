// A broadcast channel ("CH1" = index 0, "CH2" = index 1): carries one frame
// at a time from a sender to every attached receiver, marks collisions, asks
// the sender's bus guardian for permission at the start and at the end, and
// times the transmission by the frame length with a kernel process of its
// own (named after the channel) that ends each transmission.
//
// Idle -> transmitting: a successful send. Transmitting -> idle: the end of
// the transmission or an abort. Receivers attach while the channel is idle
// and are all detached at the end of each transmission. All callbacks are
// called synchronously from the channel's operations or its process.
//
// Record: `index`, `busy` and `frame` are the channel's words 0..77, so the
// crc of the frame on the channel is word 75 (`channel_word`), the word the
// fault injector addresses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/dorval.h"
#include "ttpc/fp1frame.h"
#include "ttpc/medl.h"

struct Controller;
struct Channel;

// Phase handed to a reception callback.
constexpr int CHANNEL_PHASE_START = 0; // start of reception
constexpr int CHANNEL_PHASE_END = 1;   // end of reception, the frame is complete (or corrupted)

// Called for every attached receiver with the receiver, the channel's index,
// the phase and the frame on the channel (valid only during the call).
using ReceiveCallback = void (*)(Controller *receiver, uint32_t channel_index, int phase, const Frame *frame);
// The sender's end-of-transmission callback.
using EndCallback = void (*)(Controller *sender);
// Called with the sender when its bus guardian does not allow the transmission.
using BlockedCallback = void (*)(Controller *sender);
// The channel's send operation (see channel_send).
using SendOperation = int (*)(Channel *channel, Controller *sender, Frame *sender_frame, EndCallback end_callback);

// Asked at the start and at the end of every transmission: may `sender`
// transmit on the channel with this index now? A program-wide slot that the
// cluster assembly fills with the bus guardian's answer; empty = allowed.
using GuardianQuestion = bool (*)(Controller *sender, uint32_t channel_index);
extern GuardianQuestion channel_may_transmit;

// The channel's kernel process; the channel record lives inside it, so the
// kernel frees both together.
struct ChannelProcess;

constexpr int CHANNEL_WORD_COUNT = 2 + FRAME_WORD_COUNT; // 78
constexpr int CHANNEL_FRAME = 2;                         // the frame starts at word 2
constexpr int CHANNEL_CRC = CHANNEL_FRAME + FRAME_CRC;   // 75

struct Channel {
    uint32_t index;                                 // word 0: 16 bits
    uint32_t busy;                                  // word 1: 1 while a transmission is in progress
    Frame frame;                                    // words 2..77: the frame on the channel
    Controller *sender;                             // the controller that is transmitting
    uint32_t receiver_count;                        // 0..MAX_SRU_COUNT
    Controller *receivers[MAX_SRU_COUNT];
    EndCallback end_callback;                       // the sender's
    ReceiveCallback receiver_callbacks[MAX_SRU_COUNT]; // same order as receivers
    BlockedCallback blocked_callback;
    SendOperation send;                             // installed by channel_create
    ChannelProcess *process;
};
static_assert(offsetof(Channel, index) == 0);
static_assert(offsetof(Channel, busy) == 4);
static_assert(offsetof(Channel, frame) == 4 * CHANNEL_FRAME);
static_assert(offsetof(Channel, frame) + 4 * FRAME_CRC == 4 * 75);

struct ChannelProcess : Process {
    Channel channel;
    char name_text[32]; // the channel's name; the process's `name` points here
};

// Word i (0..77, asserted) of the channel record: index, busy, frame words.
uint32_t *channel_word(Channel *channel, int i);

// Microseconds a frame of `bits` bits occupies the channel:
// (bits + 8) x 15625 / 32768 (2.097152 Mbit/s).
double channel_transmission_time(int bits);

// Allocates the channel with its process (named `name`, at most 31
// characters kept; not planned), all else zero, and installs `send`.
Channel *channel_create(const char *name);
// Asserts index <= 65535.
void channel_set_index(Channel *channel, uint32_t index);
void channel_set_blocked_callback(Channel *channel, BlockedCallback callback);

// Copies the channel's whole frame into `receiver_frame`. Idle: appends the
// receiver and its callback, sets the copy's reception_status to 0 and
// returns 0. Busy: does not attach, sets the status to 1 and returns 1. A
// channel that already holds MAX_SRU_COUNT receivers refuses: status 1,
// returns 2; nothing is written beyond the arrays.
int channel_attach(Channel *channel, Controller *receiver, Frame *receiver_frame, ReceiveCallback callback);
// Removes the receiver and its callback (later entries move down); nothing
// happens when it is not attached.
void channel_detach(Channel *channel, Controller *receiver);

// Calls channel->send. The installed operation:
//  1. guardian refuses: blocked_callback(sender), returns 1;
//  2. busy: sets `collision` of the frame on the channel, returns 1;
//  3. marks busy, remembers sender and end callback, sets the sender's
//     reception_status 2 and collision 0, detaches the sender, copies its
//     frame onto the channel;
//  4. every receiver's callback gets phase 0;
//  5. plans the channel process after channel_transmission_time(length)
//     and returns 0.
int channel_send(Channel *channel, Controller *sender, Frame *sender_frame, EndCallback end_callback);
int channel_default_send(Channel *channel, Controller *sender, Frame *sender_frame, EndCallback end_callback);

// Ends the transmission (the channel process's work):
//  guardian refuses now: blocked_callback(sender), clears busy, collision
//    and reception_status; receivers stay attached and get no end, no end
//    callback;
//  otherwise: collision set -> reception_status 1; every receiver's callback
//    gets phase 1; all receivers detached; end_callback(sender); clears
//    busy, collision and reception_status.
// Nothing happens when the channel is idle.
void channel_end_transmission(Channel *channel);

// Ignored unless `sender` is the current sender and the channel is busy.
// Otherwise marks the frame corrupted (reception_status 1), cancels the
// planned end and ends the transmission at once as above.
void channel_abort(Channel *channel, Controller *sender);
