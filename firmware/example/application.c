/*
 * An example application for flashline's bootloader (ATmega168, ATmega164PA): it prints its
 * version on USART0 at 9600 baud and answers the flash request "$" with "+" before it
 * hands over to the bootloader. The lines marked "hand-over" are all an application
 * needs to be flashed again without a reset. Built with LEAVE_TIMER1 it runs Timer 1 in
 * phase-correct PWM, as application frameworks set it up, and leaves it so at the
 * hand-over.
 */
#include <avr/interrupt.h>
#include <avr/io.h>
#include <stdint.h>

#ifndef F_CPU
#define F_CPU 16000000UL
#endif
#ifndef VERSION
#define VERSION "1"
#endif
#define BAUD 9600UL
/* The boot section's start as the assembler's operand. */
#define TEXT(x) #x
#define ADDRESS(x) TEXT(x)

static void print(const char* text) {
    while (*text) {
        loop_until_bit_is_set(UCSR0A, UDRE0);
        UDR0 = (uint8_t)*text++;
    }
}

int main(void) {
    UCSR0A = _BV(U2X0);
    UBRR0 = (uint16_t)((F_CPU + 4 * BAUD) / (8 * BAUD) - 1);
    UCSR0C = _BV(UCSZ01) | _BV(UCSZ00);
    UCSR0B = _BV(RXEN0) | _BV(TXEN0);
#ifdef LEAVE_TIMER1
    TCCR1A = _BV(WGM10);
    TCCR1B = _BV(CS11) | _BV(CS10);
#endif
    print("flashline example application version " VERSION "\r\n");
    for (;;) {
        /* hand-over: a "$" on the line is a flasher asking for the bootloader. */
        if (bit_is_set(UCSR0A, RXC0) && UDR0 == '$') {
            UCSR0A |= _BV(TXC0); /* cleared by writing one */
            loop_until_bit_is_set(UCSR0A, UDRE0);
            UDR0 = '+';
            loop_until_bit_is_set(UCSR0A, TXC0); /* the '+' is out */
            cli();
            /* The boot section, given as a byte address. */
            __asm__ volatile("jmp " ADDRESS(CHIP_BOOT_START));
        }
    }
}
