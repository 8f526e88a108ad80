// The files that the runs of one command write, checked together before any
// is written: every archive's output and partial output, the report and
// standard output against every input and against each other. A file that a
// run reads, or that two of them write, would lose the original or a repair,
// or make the result depend on the order the runs take. Two names are one
// file when they lead to one device and inode, through links and hard links,
// or to one name in one folder for a file not there yet (FilePlace.h).
//
// Refused, for one run (the first that applies):
// - its output or partial output on its input: "Cannot create file OUT: it
//   is the input file" ("standard output" for an output "-");
// - its partial output on its output: "Cannot create file PART: it is the
//   output file OUT";
// - its output (or partial output) on another run's input, there or to be
//   created: "Cannot repair file IN: its output OUT is the archive B, given
//   too" ("its partial output PART ...");
// - ... on what an earlier run that is not refused writes: "Cannot repair
//   file IN: its output OUT is also the output of B" ("... the partial
//   output of B");
// - ... on the file standard output is open on: "Cannot create file OUT: it
//   is standard output's file".
// Refused for all runs, so that none starts:
// - a report that cannot be written there (what ResolveOutput raises);
// - a report on an input or on what a run writes: "Cannot create file REP:
//   it is the input file IN" (", read from standard input" for "-"), "... the
//   output file OUT" (", written to standard output"), "... the partial
//   output PART", "... standard output's file";
// - standard output, with the text or the report on it, on an input: "Cannot
//   create file standard output: it is the input file IN".
// For the report and standard output, only files that keep what is written
// count: writing them to /dev/null destroys nothing, and a socket that is
// both standard input and output carries the two directions apart.
#pragma once

#include <string>
#include <vector>

// The files of one run by the names it is given.
struct TRunFiles {
    std::string Input;
    std::string Output;         // empty when the run writes no archive (a dry run)
    std::string PartialOutput;  // empty without one (no --partial, a dry run)
};

struct TRunPaths {
    std::vector<TRunFiles> Runs;
    std::string Report;  // empty without one; "-" is standard output
    // Standard output carries the text lines or the report (an output "-"
    // is a run's own).
    bool StandardOutputWritten = false;
    // An input or output "-" is standard input or standard output.
    bool DashIsStandardStream = true;
};

// Why runs may not start: empty where they may.
struct TRunRefusals {
    std::vector<std::string> Runs;  // one per run, in order
    std::string All;
};

TRunRefusals CheckRunFiles(const TRunPaths& Paths);
