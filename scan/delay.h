#pragma once

// Lets the application process its events for about 10 milliseconds, so the window stays
// responsive while large files are judged. The deadline is a time of day: when it falls
// past midnight the wait ends at once.
void delay();

namespace ScanDelay {
// How often delay() ran in this process (the window tests check when it is called).
int callCount();
} // namespace ScanDelay
