// The stripped agent executable, carried inside the end-to-end test so that
// the guest gets it with the test binary.
#ifndef MORVIA_AGENT_BLOB
#error MORVIA_AGENT_BLOB names the file to embed
#endif

__asm__(
    ".section .rodata\n"
    ".balign 16\n"
    ".global mv_agent_start\n"
    "mv_agent_start:\n"
    ".incbin \"" MORVIA_AGENT_BLOB
    "\"\n"
    ".global mv_agent_end\n"
    "mv_agent_end:\n"
    ".previous\n");
