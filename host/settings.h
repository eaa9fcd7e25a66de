// The live settings record, its snapshot and the change test that decides a rebuild.
#pragma once

#include "host/boundary.h"

// The block the descriptor hands the host; edited by the configuration window, geometry
// written by ProcessFrame before every frame.
extern SettingsRecord live_settings;
// The record as it was when the current particle field was built (or at GetFilterTable).
extern SettingsRecord settings_snapshot;

// Writes the default of every field.
void InitDefaultSettings(SettingsRecord* settings);

// 1 when `settings` differs from the snapshot in a field the particle field depends on:
// the geometry, the trigger point and the three speeds. A NaN on either side counts as a
// change; +0.0 and -0.0 are equal. Background and accelerations are not compared.
int SettingsChanged(const SettingsRecord* settings);

// Copies all 63 bytes of `settings` into the snapshot.
void CopySettingsToSnapshot(const SettingsRecord* settings);
