// The points between the steps of a run where it may be followed and
// stopped: the job and its safe output report the same steps.
#pragma once

enum class TRepairStep {
    InputRead,  // the input is mapped (or spooled), nothing is written yet
    Copying,    // before each chunk of entry bytes copied to the output
    Writing,    // before each block of the central directory and end records
    Flushed,    // the archive is on the disk, not yet renamed over the output
};
