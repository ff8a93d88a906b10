// Kernel objects: pointer checks and the error each bad call leads to, lists,
// disposal and the teardown.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kernel/dorval.h"
#include "kernel/tests/scripted.h"

namespace {

using ObjectsTest = KernelTest;

// ---- bad call -> code ---------------------------------------------------------

// Records of each kind in the shapes the checks tell apart. `fake` records
// are not initialised by the kernel: their `self` points elsewhere.
struct Subjects {
    Process fake_process{};
    Head fake_head{};
    // Gives the fake records a self that is a readable address but not their own, which is what
    // the "wrong" checks look for.
    DynMem elsewhere{};
    Process *defective_process;  // sound link, only suc_in_sqs set
    Link *defective_link;        // sound dynamic memory, suc set but head null
    Head *defective_head;        // sound link, p_first set but p_last null
    DynMem *defective_mem;       // registry set, ring fields null (not in the ring)
    Process *fresh;              // NEW_PASSIVE
    Process *planned;            // NEW_PLANNED
    Process *terminated;         // ran and ended
    Link *link;                  // sound, in no list

    // Builds the subjects and then damages some by hand. Each damaged record keeps a correct self,
    // so it passes the "wrong" check and is caught by the "defective" one.
    Subjects() {
        fake_process.self = &elsewhere;
        fake_head.self = &elsewhere;
        defective_process = make_process("defective");
        // Pointing the record at itself gives a non-null link to real memory while pred_in_sqs
        // stays null; the contradiction between the two fields is the defect.
        defective_process->suc_in_sqs = defective_process;
        defective_link = inic_link(kernel_new<Link>());
        defective_link->suc = defective_link;
        // The downcast is valid because the object was allocated as a Head. inic_link() prepares
        // its link part, and the type is set by hand on the next line.
        defective_head = static_cast<Head *>(inic_link(kernel_new<Head>()));
        defective_head->type = KIND_HEAD;
        defective_head->p_first = defective_head;
        // Not passed to inic_dyn_mem(), so it does not join the ring and the teardown will not
        // find it; the destructor below has to free it.
        defective_mem = kernel_new<DynMem>();
        defective_mem->self = defective_mem;
        defective_mem->registry = defective_mem;
        fresh = make_process("fresh");
        planned = make_process("planned");
        // Planned well after 0 so that the step below runs the terminated process and leaves this
        // one in the calendar.
        reactivate_delay(planned, 50);
        terminated = make_process("terminated", {do_end()});
        reactivate_delay(terminated, 0);
        // Runs "terminated" to its end. It also stays the current process afterwards, so the
        // errors raised in the tests name it as their process.
        EXPECT_TRUE(sim_step());
        link = inic_link(kernel_new<Link>());
    }
    // Makes the damaged records sound again, so that the teardown frees them.
    ~Subjects() {
        // Undoes only the fields set in the constructor. This happens when the local Subjects goes
        // out of scope at the end of the test body, before the fixture is torn down.
        defective_process->suc_in_sqs = nullptr;
        defective_link->suc = nullptr;
        defective_head->p_first = nullptr;
        std::free(defective_mem);
    }
};

// A row of the error table. make both performs the call and tells the test which object to expect,
// since the subjects exist only once the test runs.
struct BadCall {
    const char *call;
    uint8_t code;
    // Makes the call; returns the object the error must name (null for NULL
    // and wrong-value errors).
    std::function<DynMem *(Subjects &)> make;
};
void PrintTo(const BadCall &c, std::ostream *os) { *os << c.call; }

class BadCallTest : public KernelTest, public testing::WithParamInterface<BadCall> {};

TEST_P(BadCallTest, RaisesItsCode) {
    Subjects s;
    // Discards anything recorded while the subjects were built, so that the code read below comes
    // from the call under test.
    take_error(nullptr);
    // Read before the call, because the error must name the process that was current when the call
    // was made.
    Process *const current = current_process();
    DynMem *const expected_object = GetParam().make(s);
    KernelError e{};
    take_error(&e);
    EXPECT_EQ(e.code, GetParam().code) << GetParam().call;
    EXPECT_EQ(e.object, expected_object) << GetParam().call;
    EXPECT_EQ(e.process, current) << GetParam().call;
    EXPECT_STRNE(kernel_error_text(e.code), "");
}

// The variadic part takes whole statements, ending in the return that names the expected object,
// and puts back any commas the preprocessor split on. The cast to void keeps rows that use no
// subject, such as the NULL ones, from warning about an unused parameter.
#define CALL(text, code, ...) BadCall{text, code, [](Subjects &s) -> DynMem * { (void)s; __VA_ARGS__; }}

// Most operations have three neighbouring codes, for a null, a defective and a wrong pointer,
// followed by codes for states they refuse. state() must also return TERMINATED for a bad pointer.
// The last row breaks two rules at once: a terminated process with a negative delay is reported as
// 115, not 113, which fixes the order of those checks.
INSTANTIATE_TEST_SUITE_P(
    Errors, BadCallTest,
    testing::Values(
        CALL("clear(NULL)", 12, clear(nullptr); return nullptr),
        CALL("clear(defective)", 13, clear(s.defective_head); return s.defective_head),
        CALL("clear(wrong)", 14, clear(&s.fake_head); return nullptr),
        CALL("out(NULL)", 15, out(nullptr); return nullptr),
        CALL("out(defective)", 16, out(s.defective_link); return s.defective_link),
        CALL("out(wrong)", 17, out(&s.fake_process); return nullptr),
        CALL("inic_process(record, NULL)", 45, inic_process(s.fresh, nullptr); return nullptr),
        CALL("dispose_dyn_mem(NULL)", 46, dispose_dyn_mem(nullptr); return nullptr),
        CALL("dispose_dyn_mem(defective)", 47, dispose_dyn_mem(s.defective_mem); return s.defective_mem),
        CALL("dispose_dyn_mem(wrong)", 48, dispose_dyn_mem(&s.fake_process); return nullptr),
        CALL("dispose_link(NULL)", 49, dispose_link(nullptr); return nullptr),
        CALL("dispose_link(defective)", 50, dispose_link(s.defective_link); return s.defective_link),
        CALL("dispose_link(wrong)", 51, dispose_link(&s.fake_process); return nullptr),
        CALL("dispose_head(NULL)", 52, dispose_head(nullptr); return nullptr),
        CALL("dispose_head(defective)", 53, dispose_head(s.defective_head); return s.defective_head),
        CALL("dispose_head(wrong)", 54, dispose_head(&s.fake_head); return nullptr),
        CALL("dispose_process(NULL)", 55, dispose_process(nullptr); return nullptr),
        CALL("dispose_process(defective)", 56, dispose_process(s.defective_process); return s.defective_process),
        CALL("dispose_process(wrong)", 57, dispose_process(&s.fake_process); return nullptr),
        CALL("dispose_process(planned)", 58, dispose_process(s.planned); return s.planned),
        CALL("dispose_process(passive)", 58, dispose_process(s.fresh); return s.fresh),
        CALL("mem_out(NULL)", 59, mem_out(nullptr); return nullptr),
        CALL("mem_out(defective)", 60, mem_out(s.defective_mem); return s.defective_mem),
        CALL("mem_out(wrong)", 61, mem_out(&s.fake_process); return nullptr),
        CALL("mem_in(NULL)", 62, mem_in(nullptr); return nullptr),
        CALL("mem_in(defective)", 63, mem_in(s.defective_mem); return s.defective_mem),
        CALL("mem_in(wrong)", 64, mem_in(&s.fake_process); return nullptr),
        CALL("rank(NULL)", 65, rank(nullptr); return nullptr),
        CALL("rank(defective)", 66, rank(s.defective_process); return s.defective_process),
        CALL("rank(wrong)", 67, rank(&s.fake_process); return nullptr),
        CALL("rank(planned)", 68, rank(s.planned); return s.planned),
        CALL("sqs_out(NULL)", 69, sqs_out(nullptr); return nullptr),
        CALL("sqs_out(defective)", 70, sqs_out(s.defective_process); return s.defective_process),
        CALL("sqs_out(wrong)", 71, sqs_out(&s.fake_process); return nullptr),
        CALL("state(NULL)", 73, EXPECT_EQ(state(nullptr), TERMINATED); return nullptr),
        CALL("state(defective)", 74, EXPECT_EQ(state(s.defective_process), TERMINATED); return s.defective_process),
        CALL("state(wrong)", 75, EXPECT_EQ(state(&s.fake_process), TERMINATED); return nullptr),
        CALL("cancel(NULL)", 84, cancel(nullptr); return nullptr),
        CALL("cancel(defective)", 85, cancel(s.defective_process); return s.defective_process),
        CALL("cancel(wrong)", 86, cancel(&s.fake_process); return nullptr),
        CALL("cancel(passive)", 87, cancel(s.fresh); return s.fresh),
        CALL("cancel(terminated)", 89, cancel(s.terminated); return s.terminated),
        CALL("reactivate_delay(NULL)", 110, reactivate_delay(nullptr, 1); return nullptr),
        CALL("reactivate_delay(defective)", 111, reactivate_delay(s.defective_process, 1); return s.defective_process),
        CALL("reactivate_delay(wrong)", 112, reactivate_delay(&s.fake_process, 1); return nullptr),
        CALL("reactivate_delay(p, -1)", 113, reactivate_delay(s.fresh, -1); return s.fresh),
        CALL("reactivate_delay(terminated, -1)", 115, reactivate_delay(s.terminated, -1); return s.terminated)),
    [](const testing::TestParamInfo<BadCall> &info) {
        // Test names may hold only letters, digits and underscores, so everything else is dropped:
        // "clear(NULL)" at index 0 becomes "clearNULL_0". The index keeps names apart that become
        // equal once their punctuation is gone.
        std::string name;
        // The cast matters because std::isalnum is undefined for negative values, which a plain
        // char can have.
        for (const char *c = info.param.call; *c; ++c)
            if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
        return name + "_" + std::to_string(info.index);
    });

// An operation that raises an error does nothing else.
TEST_F(ObjectsTest, RefusedCallsChangeNothing) {
    Scripted *p = make_process("P", {do_end()});
    reactivate_delay(p, 0);
    reactivate_delay(p, -1); // refused: stays planned at 0
    cancel(make_process("Q"));  // refused: Q was never planned
    dispose_process(p);      // refused: not terminated
    // Still planned after both refused calls on it: the negative delay did not take it out of the
    // calendar, and the disposal did not end it.
    EXPECT_EQ(state(p), NEW_PLANNED);
    // Clears the recorded errors first, so that the result of sim_step() reflects the step alone.
    take_error(nullptr);
    EXPECT_TRUE(sim_step());
    EXPECT_EQ(trace, (Trace{{0, "P"}}));
}

// The calls that only the running process can make wrongly.
struct InBodyCall {
    const char *call;
    uint8_t code;
    // Receives the running process, because these errors arise only when a process names itself
    // from inside its own body.
    std::function<void(Process *self)> make;
};
void PrintTo(const InBodyCall &c, std::ostream *os) { *os << c.call; }

class InBodyTest : public KernelTest, public testing::WithParamInterface<InBodyCall> {};

// An error raised inside a body ends the step as failed but does not end the process: it stays
// ACTIVE, and the next step resumes it right after the refused call.
TEST_P(InBodyTest, EndsTheStepWithItsCode) {
    // Declared before the process is made because the lambda captures p by reference. It reads p
    // only during the step, when the assignment below is done.
    Scripted *p = nullptr;
    p = make_process("P", {do_call([&] { GetParam().make(p); }), do_end()});
    reactivate_delay(p, 0);
    EXPECT_FALSE(sim_step());
    KernelError e{};
    take_error(&e);
    EXPECT_EQ(e.code, GetParam().code) << GetParam().call;
    EXPECT_EQ(e.process, p);
    // The process is both the caller and the argument here, so the error names it twice.
    EXPECT_EQ(e.object, p);
    EXPECT_EQ(state(p), ACTIVE);
    EXPECT_TRUE(sim_step()); // continues after the call and ends
    EXPECT_EQ(state(p), TERMINATED);
}

// The second row passes a bad delay on purpose: 114 must come out, not the 113 that a negative
// delay gives on a passive process.
INSTANTIATE_TEST_SUITE_P(Errors, InBodyTest,
                         testing::Values(InBodyCall{"cancel(current)", 88, [](Process *self) { cancel(self); }},
                                         InBodyCall{"reactivate_delay(current)", 114,
                                                    [](Process *self) { reactivate_delay(self, -1); }}));

TEST_F(ObjectsTest, CheckOrderIsNullWrongDefectiveTerminatedThenTheOperation) {
    // A terminated process whose calendar fields disagree is still reported
    // as terminated; the current process beats a bad delay.
    Scripted *t = make_process("T", {do_end()});
    reactivate_delay(t, 0);
    ASSERT_TRUE(sim_step());
    // Sets one calendar pointer and leaves the other null, which cancel() would report as 85 on a
    // process that has not ended; here 89 must win.
    t->pred_in_sqs = t;
    KernelError e{};
    cancel(t);
    take_error(&e);
    EXPECT_EQ(e.code, 89);
    t->pred_in_sqs = nullptr;
    // a damaged self wins over everything else
    t->self = nullptr;
    cancel(t);
    take_error(&e);
    EXPECT_EQ(e.code, 86);
    // Restored so that the teardown recognises the record as its own again.
    t->self = t;
}

// ---- the error table -------------------------------------------------------

TEST(ErrorTable, MessagesEndWithOneBlank) {
    // These texts are compared byte for byte, trailing blank included. Code 122 has no blank after
    // its colon, so tidying the table would break this test.
    EXPECT_STREQ(kernel_error_text(72), "Error in sqs_out(): calendar is empty ");
    EXPECT_STREQ(kernel_error_text(0), "Error in first(): input pointer has NULL value ");
    EXPECT_STREQ(kernel_error_text(107), "Error in reactivate_at(): input pointer has wrong value ");
    EXPECT_STREQ(kernel_error_text(122), "Error in inic_head_statistics():pointed object is defective ");
    EXPECT_STREQ(kernel_error_text(130), "Error in head_statistics(): input pointer has NULL value ");
    // Covers each code in the table, so a new entry must also begin with "Error " and end with
    // exactly one blank.
    for (int code = 0; code < KERNEL_ERROR_COUNT; ++code) {
        const std::string text = kernel_error_text(code);
        // Fatal on purpose: the checks below read the last two characters, which a shorter text
        // does not have.
        ASSERT_GE(text.size(), 2u) << code;
        // Searching backwards from position 0 can match only at the start, so this is a "starts
        // with" test.
        EXPECT_EQ(text.rfind("Error ", 0), 0u) << code;
        EXPECT_EQ(text.back(), ' ') << code;
        EXPECT_NE(text[text.size() - 2], ' ') << code;
    }
    // Codes just outside either end of the table give an empty string, not a null pointer.
    EXPECT_STREQ(kernel_error_text(-1), "");
    EXPECT_STREQ(kernel_error_text(KERNEL_ERROR_COUNT), "");
}

// ---- lists -------------------------------------------------------------------

// The model builds no lists; the kernel can still take links out of one.
// Chains `links` into `h` by hand, in order.
void chain(Head *h, const std::vector<Link *> &links) {
    // Needs at least one link, since front() and back() are undefined on an empty vector.
    const size_t n = links.size();
    for (size_t i = 0; i < n; ++i) {
        // The list is a ring. With three links, the suc of link 2 is link (2 + 1) % 3 = 0 and the
        // pred of link 0 is link (0 + 3 - 1) % 3 = 2; adding n first keeps the unsigned index from
        // wrapping below zero. A single link points to itself.
        links[i]->suc = links[(i + 1) % n];
        links[i]->pred = links[(i + n - 1) % n];
        links[i]->head = h;
    }
    h->p_first = links.front();
    h->p_last = links.back();
    h->lq = static_cast<uint32_t>(n);
}

// The ring has no null end, so the walk stops after p_last. An empty list, with p_first null,
// gives an empty vector.
std::vector<Link *> members(Head *h) {
    std::vector<Link *> out;
    for (Link *l = h->p_first; l != nullptr; l = l == h->p_last ? nullptr : l->suc) out.push_back(l);
    return out;
}

// inic_link() prepares only the link part, so the kind is set here by hand; the kernel then owns
// the head and frees it at the teardown.
Head *new_head() {
    Head *h = static_cast<Head *>(inic_link(kernel_new<Head>()));
    h->type = KIND_HEAD;
    return h;
}

// Removal in this order meets each position once: b from the middle, a as the first, d as the last
// and c as the only one left. The first and last cases must move p_first and p_last.
TEST_F(ObjectsTest, OutTakesFirstMiddleLastAndOnlyLink) {
    Head *h = new_head();
    Link *a = inic_link(kernel_new<Link>());
    Link *b = inic_link(kernel_new<Link>());
    Link *c = inic_link(kernel_new<Link>());
    Link *d = inic_link(kernel_new<Link>());
    chain(h, {a, b, c, d});
    out(b);
    EXPECT_EQ(members(h), (std::vector<Link *>{a, c, d}));
    out(a);
    EXPECT_EQ(members(h), (std::vector<Link *>{c, d}));
    out(d);
    EXPECT_EQ(members(h), (std::vector<Link *>{c}));
    // A lone link must close the ring on itself, the same shape chain() builds for one link.
    EXPECT_EQ(c->suc, c);
    out(c);
    EXPECT_EQ(members(h), (std::vector<Link *>{}));
    EXPECT_EQ(h->lq, 0u);
    for (Link *l : {a, b, c, d}) EXPECT_TRUE(l->suc == nullptr && l->pred == nullptr && l->head == nullptr);
    // Resets the record so that the check after the repeated out() sees only that call.
    mark_no_error();
    out(a); // free already: left alone
    EXPECT_EQ(last_code(), NO_ERROR);
}

TEST_F(ObjectsTest, DefectiveLinkIsLeftAsItWas) {
    Link *l = inic_link(kernel_new<Link>());
    Link *other = inic_link(kernel_new<Link>());
    // A successor without a head is a contradiction: the link claims neighbours but belongs to no
    // list.
    l->suc = other;
    out(l);
    KernelError e{};
    take_error(&e);
    EXPECT_EQ(e.code, 16);
    // out() must refuse before it touches a pointer; following this one would write into a record
    // that is in no list.
    EXPECT_EQ(l->suc, other);
    // Made sound again, so that the teardown can dispose of the link.
    l->suc = nullptr;
}

TEST_F(ObjectsTest, ClearAndDisposeFreeTheLinks) {
    mark_no_error();
    Head *h = new_head();
    Link *a = inic_link(kernel_new<Link>());
    Link *b = inic_link(kernel_new<Link>());
    Link *c = inic_link(kernel_new<Link>());
    chain(h, {a, b, c});
    // Clearing lets the links go without freeing them, so a and c can be chained again below.
    clear(h);
    EXPECT_EQ(h->p_first, nullptr);
    EXPECT_EQ(h->p_last, nullptr);
    EXPECT_EQ(h->lq, 0u);
    for (Link *l : {a, b, c}) EXPECT_TRUE(l->suc == nullptr && l->pred == nullptr && l->head == nullptr);
    chain(h, {a, c});
    dispose_link(a); // taken out of the list first
    EXPECT_EQ(members(h), (std::vector<Link *>{c}));
    dispose_head(h); // its last link is let go, not freed
    EXPECT_EQ(c->head, nullptr);
    // Still valid after the head is gone: disposing of a head detaches its links, and each link
    // has to be disposed of on its own.
    dispose_link(c);
    dispose_link(b);
    EXPECT_EQ(last_code(), NO_ERROR);
}

// ---- disposal and teardown ---------------------------------------------------

std::vector<std::string> disposed;
// Read by note_and_dispose() when a destructor runs, so it can be set after the destructor is
// attached. Null means that nothing more is disposed of.
DynMem *dispose_on_destruction = nullptr;

// Runs while the object is still readable; the name is copied into a string, so the record
// outlives it.
void note(DynMem *o) { disposed.push_back(o->name); }
void note_and_dispose(DynMem *o) {
    // Noted before the nested disposal, so the outer object comes first in the record.
    note(o);
    if (dispose_on_destruction != nullptr) dispose_dyn_mem(dispose_on_destruction);
}

DynMem *named_mem(const char *name, Destructor d = note) {
    DynMem *m = inic_dyn_mem(kernel_new<DynMem>());
    m->name = name;
    m->destructor = d;
    return m;
}

TEST_F(ObjectsTest, CleanupDisposesInCreationOrder) {
    disposed.clear();
    Scripted *a = make_process("A", {do_hold(5)});
    a->destructor = note;
    Link *b = inic_link(kernel_new<Link>());
    b->name = "B";
    b->destructor = note;
    named_mem("C");
    reactivate_delay(a, 0);
    // A runs at 0 and holds until 5, so the cleanup meets an object that the calendar still refers
    // to.
    ASSERT_TRUE(sim_step()); // A is planned (in the calendar) at the teardown
    sim_cleanup();
    EXPECT_EQ(disposed, (std::vector<std::string>{"A", "B", "C"}));
    sim_init(); // fresh records again
    // A's activation at 5 must not survive the cleanup; with an empty calendar the step fails with
    // 72.
    EXPECT_FALSE(sim_step());
    KernelError e{};
    take_error(&e);
    EXPECT_EQ(e.code, 72);
}

// The cleanup walk must cope with an object ahead of it vanishing: destroying A disposes of C at
// once, and the walk goes on with B and D. C appears only once, so it is not destroyed a second
// time.
TEST_F(ObjectsTest, DestructorMayDisposeOfALaterObject) {
    disposed.clear();
    named_mem("A", note_and_dispose);
    named_mem("B");
    dispose_on_destruction = named_mem("C");
    named_mem("D");
    sim_cleanup();
    // Reset because it now points to a freed object.
    dispose_on_destruction = nullptr;
    EXPECT_EQ(disposed, (std::vector<std::string>{"A", "C", "B", "D"}));
}

TEST_F(ObjectsTest, ProcessesAreTerminatedJustBeforeDisposal) {
    std::vector<uint8_t> states;
    // The destructor lambda below captures nothing, so it reaches the local vector through a
    // static pointer, which needs no capture. That pointer is valid only until the test returns,
    // so sim_cleanup() has to run inside the test body.
    static std::vector<uint8_t> *seen;
    seen = &states;
    Scripted *planned = make_process("planned", {do_hold(1)});
    Scripted *passive = make_process("passive", {do_passivate()});
    // Never planned and without a recording destructor: it takes part in the teardown but adds
    // nothing to the expected states.
    make_process("new");
    for (Scripted *p : {planned, passive}) reactivate_delay(p, 0);
    ASSERT_TRUE(sim_step());
    ASSERT_TRUE(sim_step());
    // Records the state as the destructor sees it. One process is still in the calendar and the
    // other is passive, yet both must read TERMINATED by then.
    auto record_state = [](DynMem *o) { seen->push_back(static_cast<Process *>(o)->state); };
    planned->destructor = record_state;
    passive->destructor = record_state;
    sim_cleanup();
    EXPECT_EQ(states, (std::vector<uint8_t>{TERMINATED, TERMINATED}));
}

// A destructor plans two later processes again; they are freed in their
// turn, and the destructor of a still later object plans one more, which
// walks the calendar: the freed ones must have left it (AddressSanitizer
// builds see the difference).
std::map<std::string, std::vector<Process *>> plan_on_destruction; // by the name of the object destroyed
void note_and_plan(DynMem *o) {
    // Noted first, so the order of destruction is on record before the planning below changes the
    // calendar.
    note(o);
    // operator[] adds an empty list for a name that has no entry, so such an object plans nothing.
    for (Process *p : plan_on_destruction[o->name]) reactivate_delay(p, 1);
}

TEST_F(ObjectsTest, ProcessesPlannedDuringTheTeardownLeaveTheCalendarBeforeTheyAreFreed) {
    disposed.clear();
    // Creation order is teardown order, and the case depends on it: A plans B and C while they are
    // still alive, B, C and D are freed, and only then does E plan F.
    named_mem("A", note_and_plan);
    Scripted *b = make_process("B");
    Scripted *c = make_process("C");
    Scripted *d = make_process("D");
    named_mem("E", note_and_plan);
    Scripted *f = make_process("F");
    for (Scripted *p : {b, c, d, f}) p->destructor = note;
    // With D at 2, the calendar is not empty when A's destructor plans B and C, so they are
    // entered next to an existing entry.
    reactivate_delay(d, 2); // in the calendar at the teardown
    // Filled just before the cleanup because the destructors look up their names only when they
    // run.
    plan_on_destruction = {{"A", {b, c}}, {"E", {f}}};
    sim_cleanup();
    EXPECT_EQ(disposed, (std::vector<std::string>{"A", "B", "C", "D", "E", "F"}));
    // The lists hold pointers to processes that are freed by now.
    plan_on_destruction.clear();
}

TEST_F(ObjectsTest, SimInitWithLiveObjectsDisposesOfThemFirst) {
    disposed.clear();
    named_mem("A");
    // P has no recording destructor, so it is missing from the expected names; it is here to leave
    // an entry at 3 in the old calendar.
    reactivate_delay(make_process("P", {do_hold(1)}), 3);
    named_mem("B");
    sim_init();
    EXPECT_EQ(disposed, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(sim_time(), 0.0);
    EXPECT_EQ(current_process(), nullptr);
    EXPECT_FALSE(sim_step()); // the old calendar is gone
    KernelError e{};
    take_error(&e);
    EXPECT_EQ(e.code, 72);
}

TEST_F(ObjectsTest, DisposingOfTheProcessThatRanLastForgetsIt) {
    Scripted *p = make_process("P", {do_end()});
    reactivate_delay(p, 0);
    ASSERT_TRUE(sim_step());
    ASSERT_EQ(current_process(), p);
    // Allowed because P has terminated; a planned or passive process would be refused with 58.
    dispose_process(p);
    // The kernel must drop its own reference along with the object, or current_process() would
    // return freed memory.
    EXPECT_EQ(current_process(), nullptr);
}

} // namespace
