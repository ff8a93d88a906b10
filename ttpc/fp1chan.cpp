/*
 * Moves one frame at a time from a sender to the attached receivers in simulated time. A send
 * marks the channel busy, delivers the start phase and wakes the channel's process for the moment
 * the frame ends; that process then runs channel_end_transmission, which delivers the end phase
 * and frees the channel. An abort takes the same ending early. `busy` ties these steps together:
 * while it is set, attaching is refused and a second permitted send only marks a collision.
 */
#include "ttpc/fp1chan.h"

#include <cstdio>
#include <cstring>

#include "ttpc/fl1debug.h"
#include "ttpc/sl1func.h"

#define MODULE "ttpc/fp1chan"

// One slot serves all channels; the index passed along tells them apart.
GuardianQuestion channel_may_transmit = nullptr;

namespace {

bool guardian_allows(const Channel *channel, Controller *sender)
{
    return !channel_may_transmit || channel_may_transmit(sender, channel->index);
}

void blocked(Channel *channel, Controller *sender)
{
    if (channel->blocked_callback)
        channel->blocked_callback(sender);
}

// Leaves the receivers, `sender` and `end_callback` as they are. The last two are read only while
// `busy` is set, and the next send overwrites them.
void clear_transmission(Channel *channel)
{
    channel->busy = 0;
    frame_set_collision(&channel->frame, 0);
    frame_set_reception_status(&channel->frame, RECEPTION_NONE);
}

// Callbacks may attach or detach receivers; they are called from a copy of
// the list so that every receiver of the frame gets exactly one call.
void deliver(Channel *channel, int phase)
{
    uint32_t count = channel->receiver_count;
    Controller *receivers[MAX_SRU_COUNT];
    ReceiveCallback callbacks[MAX_SRU_COUNT];
    // Only `count` entries are copied; the rest of the local arrays stays uninitialised, and the
    // loop stops at the same count.
    std::memcpy(receivers, channel->receivers, sizeof(Controller *) * count);
    std::memcpy(callbacks, channel->receiver_callbacks, sizeof(ReceiveCallback) * count);
    for (uint32_t i = 0; i < count; ++i)
        if (callbacks[i])
            callbacks[i](receivers[i], channel->index, phase, &channel->frame);
}

// The channel process: planned for the end of each transmission.
void channel_body(Process *)
{
    // One process serves all transmissions: after each end it sleeps in passivate, and the next
    // wake continues the loop.
    for (;;) {
        // The cast holds because channel_create installs this body on a ChannelProcess.
        auto *self = static_cast<ChannelProcess *>(current_process());
        channel_end_transmission(&self->channel);
        passivate();
    }
}

} // namespace

uint32_t *channel_word(Channel *channel, int i)
{
    ttpc_assert(MODULE, i >= 0 && i < CHANNEL_WORD_COUNT);
    if (i == 0)
        return &channel->index;
    if (i == 1)
        return &channel->busy;
    return &channel->frame.words[i - CHANNEL_FRAME];
}

double channel_transmission_time(int bits)
{
    // The conversion to double comes first, so nothing is cut off by integer division: 2040 bits
    // give 2048 * 15625 / 32768 = 976.5625.
    return double(bits + 8) * 15625.0 / 32768.0;
}

Channel *channel_create(const char *name)
{
    auto *record = kernel_new<ChannelProcess>();
    inic_process(record, channel_body);
    std::snprintf(record->name_text, sizeof record->name_text, "%s", name ? name : "");
    record->name = record->name_text; // after inic_process, which clears it
    Channel *channel = &record->channel;
    channel->process = record;
    channel->send = channel_default_send;
    return channel;
}

void channel_set_index(Channel *channel, uint32_t index)
{
    ttpc_assert(MODULE, index <= 65535);
    channel->index = index;
}

void channel_set_blocked_callback(Channel *channel, BlockedCallback callback)
{
    channel->blocked_callback = callback;
}

int channel_attach(Channel *channel, Controller *receiver, Frame *receiver_frame, ReceiveCallback callback)
{
    frame_copy(receiver_frame, &channel->frame);
    // When the channel is both busy and full, busy decides the result, 1. The corrupted status
    // goes into the receiver's copy only, never into the frame on the channel.
    if (channel->busy || channel->receiver_count >= uint32_t(MAX_SRU_COUNT)) {
        frame_set_reception_status(receiver_frame, RECEPTION_CORRUPTED);
        return channel->busy ? 1 : 2;
    }
    channel->receivers[channel->receiver_count] = receiver;
    channel->receiver_callbacks[channel->receiver_count] = callback;
    ++channel->receiver_count;
    frame_set_reception_status(receiver_frame, RECEPTION_NONE);
    return 0;
}

void channel_detach(Channel *channel, Controller *receiver)
{
    for (uint32_t i = 0; i < channel->receiver_count; ++i) {
        if (channel->receivers[i] != receiver)
            continue;
        // Both arrays shift together, since a receiver and its callback are matched by index
        // alone.
        for (uint32_t j = i + 1; j < channel->receiver_count; ++j) {
            channel->receivers[j - 1] = channel->receivers[j];
            channel->receiver_callbacks[j - 1] = channel->receiver_callbacks[j];
        }
        --channel->receiver_count;
        channel->receivers[channel->receiver_count] = nullptr;
        channel->receiver_callbacks[channel->receiver_count] = nullptr;
        return;
    }
}

int channel_send(Channel *channel, Controller *sender, Frame *sender_frame, EndCallback end_callback)
{
    return channel->send(channel, sender, sender_frame, end_callback);
}

int channel_default_send(Channel *channel, Controller *sender, Frame *sender_frame, EndCallback end_callback)
{
    // Asked before the busy test, so a sender that is refused leaves no collision mark on a frame
    // already under way.
    if (!guardian_allows(channel, sender)) {
        blocked(channel, sender);
        return 1;
    }
    if (channel->busy) {
        // The running transmission is not cut short; its receivers learn of the collision at the
        // end, as a corrupted status.
        frame_set_collision(&channel->frame, 1);
        return 1;
    }
    channel->busy = 1;
    channel->sender = sender;
    channel->end_callback = end_callback;
    frame_set_reception_status(sender_frame, RECEPTION_COMPLETE);
    frame_set_collision(sender_frame, 0);
    // Done before the start phase is delivered, so the sender does not receive its own frame.
    channel_detach(channel, sender);
    frame_copy(&channel->frame, sender_frame);
    deliver(channel, CHANNEL_PHASE_START);
    process_wake(channel->process, channel_transmission_time(frame_length_bits(&channel->frame)));
    return 0;
}

void channel_end_transmission(Channel *channel)
{
    if (!channel->busy)
        return;
    if (!guardian_allows(channel, channel->sender)) {
        blocked(channel, channel->sender);
        clear_transmission(channel);
        return;
    }
    // Must precede the delivery, because receivers read the status from this frame. A corrupted
    // status set by channel_abort stays in place.
    if (frame_get_collision(&channel->frame))
        frame_set_reception_status(&channel->frame, RECEPTION_CORRUPTED);
    deliver(channel, CHANNEL_PHASE_END);
    channel->receiver_count = 0;
    if (channel->end_callback)
        channel->end_callback(channel->sender);
    // Cleared last: a send or attach made from an end-phase or end callback still finds the
    // channel busy.
    clear_transmission(channel);
}

void channel_abort(Channel *channel, Controller *sender)
{
    if (!channel->busy || channel->sender != sender)
        return;
    frame_set_reception_status(&channel->frame, RECEPTION_CORRUPTED);
    // Without this the planned wake would remain and could end a later transmission too early.
    process_stop(channel->process);
    channel_end_transmission(channel);
}
