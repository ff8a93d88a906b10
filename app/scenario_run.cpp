// The scenario process (app/scenario_run.h).
#include "app/scenario_run.h"

#include "app/cluster.h"
#include "fi/sl1fault.h"
#include "ttpc/fp1chan.h"
#include "ttpc/fp1clock.h"
#include "ttpc/fp1ctrl.h"
#include "ttpc/sa1os.h"
#include "ttpc/sl1func.h"

namespace {

// The kernel record carries only this pointer; commands, results and position stay in the
// ScenarioRun, which start_scenario assigns before the first wake.
struct ScenarioProcess : Process {
    ScenarioRun *run;
};

// Runs every command due at the current time, then sleeps until the next
// one's time; after the last one it passivates for good. Everything that
// must outlive a hold is in the run.
void scenario_body(Process *)
{
    for (;;) {
        ScenarioRun *run = static_cast<ScenarioProcess *>(current_process())->run;
        const std::vector<ScenarioCommand> &commands = run->script.commands;
        // With commands at 100, 100 and 250, the wake at 100 runs the first two in one step, then
        // the process holds for 150.
        while (run->next < commands.size() && commands[run->next].time <= sim_time()) {
            const ScenarioCommand &command = commands[run->next];
            run->notes[run->next] = run_scenario_command(run, command);
            run->effect_times[run->next] = sim_time();
            run->next += 1;
            // The hook comes last, so it finds the note and effect time stored and next already
            // past this command.
            if (run->command_hook != nullptr) run->command_hook(run->command_hook_argument, command, sim_time());
        }
        // If the process is woken again after the last command, the loop finds nothing due and
        // passivates once more.
        if (run->next >= commands.size()) passivate();
        else hold(commands[run->next].time - sim_time());
    }
}

// The bit must be below 32, or the shift is undefined. Verbs other than set and clear toggle,
// which is why crc passes SCENARIO_FLIP.
void flip_bit(uint32_t *word, uint32_t bit, ScenarioVerb verb)
{
    const uint32_t mask = uint32_t(1) << bit;
    if (verb == SCENARIO_SET) *word |= mask;
    else if (verb == SCENARIO_CLEAR) *word &= ~mask;
    else *word ^= mask;
}

} // namespace

// Target, word and bit are used as indexes directly, so they must already be in range for this
// cluster.
std::string run_scenario_command(ScenarioRun *run, const ScenarioCommand &c)
{
    Cluster *cluster = run->cluster;
    switch (c.verb) {
    case SCENARIO_OFF:
        if (!host_switch_off(cluster->hosts[c.target].os)) return "the node is switched off already";
        return "";
    case SCENARIO_ON:
        if (!host_switch_on(cluster->hosts[c.target].os)) return "the node is not switched off";
        return "";
    case SCENARIO_DRIFT: clock_change_drift(cluster->controllers[c.target], c.drift); return "";
    case SCENARIO_FLIP:
    case SCENARIO_SET:
    case SCENARIO_CLEAR: flip_bit(&cluster->controllers[c.target]->cni.words[c.word], c.bit, c.verb); return "";
    case SCENARIO_CRC: flip_bit(channel_word(cluster->channels[c.target], CHANNEL_CRC), c.bit, SCENARIO_FLIP); return "";
    case SCENARIO_FAULTS:
        if (run->faults != nullptr) run->faults(run->faults_argument, c.on);
        else set_enabled(cluster->fault_injector, c.on ? 1 : 0);
        return "";
    case SCENARIO_BURST: request_burst(cluster->fault_injector); return "";
    case SCENARIO_STOP: run->stop_requested = true; return "";
    }
    return "";
}

Process *start_scenario(ScenarioRun *run)
{
    const size_t count = run->script.commands.size();
    run->effect_times.assign(count, SCENARIO_NOT_RUN);
    run->notes.assign(count, std::string());
    run->next = 0;
    run->stop_requested = false;
    // An empty script has its results reset too, but has to leave here because front() below needs
    // a command.
    if (count == 0) return nullptr;
    ScenarioProcess *process = kernel_new<ScenarioProcess>();
    inic_process(process, scenario_body);
    process->name = SCENARIO_PROCESS_NAME;
    process->run = run;
    // The wake is given as a delay, while command times are absolute.
    process_wake(process, run->script.commands.front().time - sim_time());
    return process;
}
