// Carries a precompiled header (qv_pch_target) that other targets reuse.
