// Stack switch of zelkor threads, x86-64 System V.
//
// zk_switch_stack(void** save_sp, void* load_sp)
//   Saves the callee-saved registers on the current stack, stores the stack pointer in *save_sp
//   (unless save_sp is null: the leaving thread is finished and never resumes), loads load_sp
//   and restores the registers saved there, returning into the other thread.
//
// A new thread's stack is prepared by thread_create so that this restore pops six zero/record
// words and returns into zk_thread_trampoline, with the record pointer in rbp.
//
// The six pushes plus the return address keep the saved stack pointer at 8 mod 16, the same as
// at any function entry, so every resumed frame keeps the ABI's 16-byte alignment.

#if !defined(__x86_64__)
#error "zelkor's stack switch exists for x86-64 only"
#endif

    .text
    .globl  zk_switch_stack
    .type   zk_switch_stack, @function
    .p2align 4
zk_switch_stack:
    .cfi_startproc
    pushq   %rbp
    pushq   %rbx
    pushq   %r12
    pushq   %r13
    pushq   %r14
    pushq   %r15
    testq   %rdi, %rdi
    jz      1f
    movq    %rsp, (%rdi)
1:
    movq    %rsi, %rsp
    popq    %r15
    popq    %r14
    popq    %r13
    popq    %r12
    popq    %rbx
    popq    %rbp
    ret
    .cfi_endproc
    .size   zk_switch_stack, .-zk_switch_stack

// First code of every created thread: rbp holds the thread record. Calls
// zk_thread_start(record), which never returns.
    .globl  zk_thread_trampoline
    .type   zk_thread_trampoline, @function
    .p2align 4
zk_thread_trampoline:
    .cfi_startproc
    .cfi_undefined rip
    movq    %rbp, %rdi
    xorl    %ebp, %ebp
    andq    $-16, %rsp
    call    zk_thread_start
    ud2
    .cfi_endproc
    .size   zk_thread_trampoline, .-zk_thread_trampoline

    .section .note.GNU-stack,"",@progbits
