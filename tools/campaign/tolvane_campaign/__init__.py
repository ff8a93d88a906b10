"""tolvane-campaign: fault-injection campaigns over tolvane-batch.

A campaign is a grid of settings times a list of seeds. Every run is one
medlforge + tolvane-batch call in a fresh temporary folder; the results go
into one SQLite file, from which the reports and plots are made.
"""

__version__ = "0.2.0"  # the project's version (CMakeLists.txt)
