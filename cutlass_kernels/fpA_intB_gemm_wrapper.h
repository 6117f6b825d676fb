#pragma once

/// Bytes of split-K workspace for an m x n output: 28 bytes per 32 x 128 output tile.
int getWorkspaceSize(int m, int n, int k);
