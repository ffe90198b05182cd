// Type declarations for corvela-audio-helper as an ES module: the same
// objects as the CommonJS entry.
export * from './index.js';
