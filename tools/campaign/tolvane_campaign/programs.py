"""Where tolvane-batch and medlforge are: the option, the environment
variable, beside the tolvane-campaign script (an installed tree), the
build tree of the sources it lives in (build/), then PATH."""

import os

from . import runner

PROGRAMS = {
    "batch": ("tolvane-batch", "TOLVANE_BATCH", os.path.join("batch", "tolvane-batch")),
    "medlforge": ("medlforge", "TOLVANE_MEDLFORGE", os.path.join("tools", "medlforge", "medlforge")),
    "scan": ("tolvane-scan", "TOLVANE_SCAN", os.path.join("scan", "tolvane-scan")),
}


def candidates(program, given, script, environ=os.environ):
    """The places to look for `program` ("batch" or "medlforge"), in order.
    A path given by option or environment is the only candidate."""
    name, variable, in_build = PROGRAMS[program]
    if given:
        return [given]
    if environ.get(variable):
        return [environ[variable]]
    places = []
    if script:
        here = os.path.dirname(script)
        places.append(os.path.join(here, name))
        # tools/campaign/tolvane-campaign in the sources: ../../build/...
        source_root = os.path.dirname(os.path.dirname(here))
        places.append(os.path.join(source_root, "build", in_build))
    places.append(name)  # PATH
    return places


def locate(program, given, script, environ=os.environ):
    """(path or None, the candidates tried)."""
    tried = candidates(program, given, script, environ)
    return runner.find_program(tried), tried
