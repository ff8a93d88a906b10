// The host application's tasks and hooks and the message addresses.
#include "app/hostapp.h"

#include <cstring>

#include "fi/faulteval.h"
#include "ttpc/fp1ctrl.h"

const char HOST_START_PATTERN[] = "0000000000000000";
const char HOST_MEASUREMENT_TEXT[] = "0123456789ABCDEF";
// sizeof counts the terminating zero, hence the + 1. The writers pass up to HOST_TEXT_LENGTH bytes
// of these arrays to write_message, so a shorter text would be read past its end.
static_assert(sizeof HOST_START_PATTERN == HOST_TEXT_LENGTH + 1);
static_assert(sizeof HOST_MEASUREMENT_TEXT == HOST_TEXT_LENGTH + 1);

namespace {

// The argument must be the HostRecord given when the task or hook was registered; the cast checks
// nothing.
HostRecord *record_of(void *argument) { return static_cast<HostRecord *>(argument); }

const uint8_t *text_bytes(const char *text) { return reinterpret_cast<const uint8_t *>(text); }

bool has_message(uint32_t address) { return address != CNI_NO_MESSAGE; }

// Halving rounds down, so 5 nodes give 2 rows. The cap keeps every loop over the table inside its
// bounds when the node count is larger than the table allows.
uint32_t message_rows(uint32_t node_count) {
    uint32_t rows = node_count / 2;
    return rows < HOST_MESSAGE_ROWS ? rows : HOST_MESSAGE_ROWS;
}

// Writes `text` into every own message, channel 0 before channel 1, slot by slot.
void write_own_messages(HostRecord *host, const char *text) {
    uint32_t bytes = host_text_bytes(host->data_size);
    for (uint32_t k = 0; k < host->own_pair_count; ++k) {
        const HostMessagePair *pair = &host->own_pairs[k];
        // Each channel is tested on its own, because a pair may carry a message on one channel and
        // CNI_NO_MESSAGE on the other.
        if (has_message(pair->cha)) write_message(host->os, pair->cha, 0, text_bytes(text), bytes);
        if (has_message(pair->chb)) write_message(host->os, pair->chb, 0, text_bytes(text), bytes);
    }
}

void mark_own_messages_valid(HostRecord *host) {
    for (uint32_t k = 0; k < host->own_pair_count; ++k) {
        const HostMessagePair *pair = &host->own_pairs[k];
        if (has_message(pair->cha)) mark_message_valid(host->os, pair->cha);
        if (has_message(pair->chb)) mark_message_valid(host->os, pair->chb);
    }
}

// An absent message counts as fitting, since the own-message writers skip it.
bool message_fits(uint32_t address, uint32_t bytes) {
    return !has_message(address) || cni_message_fits(address, int(bytes));
}

// Uses the same row limit and byte count as the later writes, so the check covers exactly the
// table rows that host_initialisation fills and the pairs that host_measurement writes.
bool messages_fit(const HostRecord *host) {
    uint32_t bytes = host_text_bytes(host->data_size);
    for (uint32_t i = 0; i < message_rows(host->node_count); ++i)
        for (uint32_t c = 0; c < HOST_MESSAGE_COLUMNS; ++c)
            if (!message_fits(host->message_table[i][c], bytes)) return false;
    for (uint32_t k = 0; k < host->own_pair_count; ++k)
        if (!message_fits(host->own_pairs[k].cha, bytes) || !message_fits(host->own_pairs[k].chb, bytes))
            return false;
    return true;
}

} // namespace

// Written without data_size + 1, which would wrap to 0 for the largest value.
uint32_t host_message_words(uint32_t data_size) { return data_size / 2 + data_size % 2 + 1; }

// The controller never sends more than 16 data bytes (a 4-bit data length),
// and the texts have 16 characters: bytes beyond them are left alone.
uint32_t host_text_bytes(uint32_t data_size) {
    return data_size < HOST_TEXT_LENGTH ? data_size : HOST_TEXT_LENGTH;
}

void host_message_table(uint32_t table[HOST_MESSAGE_ROWS][HOST_MESSAGE_COLUMNS], uint32_t node_count,
                        uint32_t data_size) {
    // The parameter is really a pointer, so sizeof table would give the size of a pointer; the
    // product gives the full size.
    std::memset(table, 0, sizeof(uint32_t) * HOST_MESSAGE_ROWS * HOST_MESSAGE_COLUMNS);
    uint32_t w = host_message_words(data_size);
    uint32_t q = node_count / 4;
    uint32_t h = node_count / 2;
    for (uint32_t i = 0; i < message_rows(node_count); ++i) {
        // Messages are numbered two to a slot and each takes w words. With 8 nodes and 16 data
        // bytes, w = 9, q = 2 and h = 4: row 0 has first 0 and second 4, so its addresses are 0,
        // 9, 36 and 45; row 2 has first 8 and second 12, giving 72, 81, 108 and 117.
        uint32_t first = i < q ? 2 * i : 2 * (q + i);
        uint32_t second = i < q ? 2 * (i + q) : 2 * (i + h);
        table[i][0] = first * w;
        table[i][1] = (first + 1) * w;
        table[i][2] = second * w;
        table[i][3] = (second + 1) * w;
    }
}

// The cluster cycle is the controller's: positions 0 up to the first one
// with eot, all 512 without one.
uint32_t host_own_messages(const MedlTable *medl, HostMessagePair pairs[HOST_OWN_PAIR_CAPACITY]) {
    uint32_t count = 0;
    for (int s = 0; s < MAX_TRANSMISSION_CYCLE_LENGTH; ++s) {
        const SlotControlEntry *slot = &medl->slot_control_entry[s];
        const ModeAddressEntry *entry = &medl->mode_address_entry[HOST_APPLICATION_MODE][s];
        // The node's own slots are those whose logical name equals the one in its role list.
        if (logical_name_equal(&slot->logical_name, &medl->role_list.logical_name)) {
            HostMessagePair pair = {CNI_NO_MESSAGE, CNI_NO_MESSAGE};
            // A set ia or ib bit leaves that channel without a message. An address field with all
            // 14 bits set equals CNI_NO_MESSAGE and so also counts as none.
            if (medl_bits(entry->ia, 1) == 0) pair.cha = medl_bits(entry->cni_address_cha, 14);
            if (medl_bits(entry->ib, 1) == 0) pair.chb = medl_bits(entry->cni_address_chb, 14);
            // Pairs empty on both channels are dropped, so the result can be smaller than the
            // number of own slots. One position adds at most one pair, which keeps count within
            // the array.
            if (has_message(pair.cha) || has_message(pair.chb)) pairs[count++] = pair;
        }
        // Tested after the slot is handled, so the slot that carries eot still contributes its
        // messages.
        if (medl_bits(slot->eot, 1) != 0) break;
    }
    return count;
}

void init_host(HostRecord *host, const char *name) {
    // Clearing must come before os is stored. It also nulls cluster and results, so the assembly
    // can set those only after this call.
    std::memset(static_cast<void *>(host), 0, sizeof *host);
    host->os = create_host_os(name);
    host->measured = 0;
}

int attach_host(HostRecord *host, Controller *controller, uint32_t node_count, uint32_t data_size) {
    attach_controller(host->os, controller);
    set_init_task(host->os, host_initialisation, host);
    host->node_count = node_count;
    host->data_size = data_size;
    host_message_table(host->message_table, node_count, data_size);
    host->own_pair_count = host_own_messages(&controller->medl, host->own_pairs);
    // Without own pairs the cleared array would yield address 0, which is a usable address, so the
    // absence is stated explicitly.
    host->own_message_a = host->own_pair_count > 0 ? host->own_pairs[0].cha : CNI_NO_MESSAGE;
    host->own_message_b = host->own_pair_count > 0 ? host->own_pairs[0].chb : CNI_NO_MESSAGE;
    // Comes last because it reads the table, sizes and pairs stored above. A failure undoes
    // nothing: the controller stays attached and the task installed.
    return messages_fit(host) ? 0 : 1;
}

void host_initialisation(void *argument) {
    HostRecord *host = record_of(argument);
    HostOs *os = host->os;
    set_lifesign_tasks(os, 1);
    set_restart_hook(os, host_node_fall, host);
    enable_restart_hook(os, 1);
    set_startup_hook(os, host_node_reintegration, host);
    enable_startup_hook(os, 1);
    set_interrupt_reporting(os, 1);
    // Only node 0 sets the goal, so the cluster has a single requester.
    if (node_number(os) == 0) set_mode_change_goal(os, host->node_count, 1);
    add_task(os, "evaluation", HOST_EVALUATION_OFFSET, HOST_APPLICATION_MODES, host_evaluation, host);
    add_task(os, "measurement", HOST_MEASUREMENT_OFFSET, HOST_APPLICATION_MODES, host_measurement, host);
    mark_own_messages_valid(host);
    uint32_t bytes = host_text_bytes(host->data_size);
    // Writes to all nodes' table messages, not just the own ones; an own message outside the table
    // is not filled here.
    for (uint32_t i = 0; i < message_rows(host->node_count); ++i)
        for (uint32_t c = 0; c < HOST_MESSAGE_COLUMNS; ++c)
            write_message(os, host->message_table[i][c], 0, text_bytes(HOST_START_PATTERN), bytes);
}

// Sets the flag that host_evaluation clears: measurement runs at offset 755, and the evaluation at
// offset 5 of a following cycle resets it.
void host_measurement(void *argument) {
    HostRecord *host = record_of(argument);
    write_own_messages(host, HOST_MEASUREMENT_TEXT);
    mark_own_messages_valid(host);
    host->measured = 1;
}

void host_evaluation(void *argument) {
    HostRecord *host = record_of(argument);
    if (host->measured != 0) host->measured = 0;
}

void host_node_fall(void *argument) {
    HostRecord *host = record_of(argument);
    // Without results only the report is skipped; the controller is switched off either way.
    if (host->results != nullptr) record_node_fall(host->results, node_number(host->os), sim_time());
    cni_write_controller_on(&host->os->controller->cni, 0);
}

void host_node_reintegration(void *argument) {
    HostRecord *host = record_of(argument);
    if (host->results != nullptr) record_node_start(host->results, host->node_count, sim_time());
}
