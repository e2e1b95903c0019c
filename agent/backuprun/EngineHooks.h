// EngineHooks: the backup program's routines that the engine below it calls
// through quillet/fbb/agenthooks.h: the work order's asset records and filter
// conditions, the catalogue, the coded error alerts, the cluster file
// systems, the progress on the agent bus, the NAS connection and the CPU
// throttle. Every program that runs the engine registers them at start,
// before a run.
#pragma once

// Installs the routines in the engine; a second call changes nothing.
void register_engine_agent_hooks();
