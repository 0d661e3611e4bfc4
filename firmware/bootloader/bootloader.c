/*
 * flashline's bootloader for 16 KB AVRs with a 2 KB boot section (ATmega168, 168A, 168P,
 * 168PA): it lives at 0x3800-0x3FFF, talks on USART0 at 9600 baud 8N1 and writes the
 * application section below 0x3800 from Intel HEX records, one record a line.
 *
 * On the line:
 * - "$" at any time, even inside a line: answered with "$"; a line begun and a page not
 *   yet written are dropped, so a run after an interrupted one starts cleanly.
 * - A record line (CR LF or LF): answered with exactly one line, "OK" and a status
 *   character, or a refusal that does not begin with "OK":
 *     OK1  record taken into the page buffer
 *     OK2  record taken, and the page buffered before it (of another page) written and
 *          read back equal
 *     OK3  record taken; it completed its page, which was written and read back equal
 *     OK3  (to the end record) the last page written, every application page this run
 *          did not write erased; then the application starts
 *     ERRF line is not a record (no ':', odd length, not hexadecimal, too long)
 *     ERRL byte count does not match the line's length
 *     ERRC checksum wrong
 *     ERRT record type other than data (00) or end (01)
 *     ERRA record reaches to or above 0x3800, or leaves its page
 *     ERRV a page read back unequal (it stays buffered; the record sent again retries)
 *   A refused record is stored nowhere.
 * - After reset: without a "$" within about one second the application starts, if its
 *   first word is not erased flash; without an application the bootloader waits.
 *
 * The USART and the timer are polled, not driven by interrupts: the vectors stay where
 * the application wants them.
 *
 * Fuses (in the ELF's .fuse section): low 0xFF (external crystal, 16 MHz), high 0xDD
 * (brown-out at 2.7 V), extended 0xF8 (BOOTSZ 00: a boot section of 1024 words at
 * 0x3800; BOOTRST: reset into it).
 */
#include <avr/boot.h>
#include <avr/fuse.h>
#include <avr/io.h>
#include <avr/pgmspace.h>
#include <avr/wdt.h>
#include <stdint.h>

#ifndef F_CPU
#define F_CPU 16000000UL
#endif
#define BAUD 9600UL
/* Test builds only: refuse every Nth record line once, with "ERRX". 0: never. */
#ifndef REFUSE_EVERY
#define REFUSE_EVERY 0
#endif
/* Milliseconds between the end record's answer and the application's start, so that a
 * flasher has closed the line before the application talks. */
#ifndef START_DELAY_MS
#define START_DELAY_MS 100
#endif

#define APPLICATION_END 0x3800u
#define PAGES (APPLICATION_END / SPM_PAGESIZE)
#define LINE_MAX 80

FUSES = {
    .low = 0xFF,
    .high = 0xDD,
    .extended = 0xF8,
};

static uint8_t line[LINE_MAX];
static uint8_t line_length;
static uint8_t line_too_long;
static uint8_t page[SPM_PAGESIZE];
static uint8_t supplied[SPM_PAGESIZE / 8];
static uint8_t page_number = 0xFF; /* the page the buffer holds; 0xFF: none */
static uint8_t page_dirty;
static uint8_t written[(PAGES + 7) / 8];
#if REFUSE_EVERY
static uint8_t records_seen;
#endif

static void uart_init(void) {
    UCSR0A = _BV(U2X0);
    UBRR0 = (uint16_t)((F_CPU + 4 * BAUD) / (8 * BAUD) - 1);
    UCSR0C = _BV(UCSZ01) | _BV(UCSZ00);
    UCSR0B = _BV(RXEN0) | _BV(TXEN0);
}

static uint8_t sent;

static void put(uint8_t c) {
    loop_until_bit_is_set(UCSR0A, UDRE0);
    UCSR0A = (uint8_t)(UCSR0A | _BV(TXC0)); /* cleared by writing one */
    UDR0 = c;
    sent = 1;
}

static void answer(char a, char b, char c, char d) {
    put((uint8_t)a);
    put((uint8_t)b);
    put((uint8_t)c);
    if (d) {
        put((uint8_t)d);
    }
    put('\r');
    put('\n');
}

static void timer_start(uint16_t ticks) {
    TCCR1B = 0;
    TCNT1 = 0;
    OCR1A = ticks;
    TIFR1 = _BV(OCF1A);
    TCCR1B = _BV(CS12) | _BV(CS10); /* F_CPU / 1024 */
}

static uint8_t timer_done(void) {
    return bit_is_set(TIFR1, OCF1A) != 0;
}

static void timer_stop(void) {
    TCCR1B = 0;
    TCNT1 = 0;
    OCR1A = 0;
    TIFR1 = _BV(OCF1A);
}

static void start_application(void) {
    /* The last answer's stop bit goes out before the USART is handed back. */
    if (sent) {
        loop_until_bit_is_set(UCSR0A, TXC0);
    }
#if START_DELAY_MS
    timer_start((uint16_t)(F_CPU / 1024 * START_DELAY_MS / 1000));
    while (!timer_done()) {
    }
#endif
    /* The USART stays as it is: the application sets it up its own way. */
    timer_stop();
    __asm__ volatile("jmp 0");
}

static uint8_t application_present(void) {
    return pgm_read_word(0) != 0xFFFF;
}

static void page_clear(uint8_t number) {
    for (uint8_t i = 0; i < SPM_PAGESIZE; i++) {
        page[i] = 0xFF;
    }
    for (uint8_t i = 0; i < sizeof supplied; i++) {
        supplied[i] = 0;
    }
    page_number = number;
    page_dirty = 0;
}

static void session_reset(void) {
    page_clear(0xFF);
    for (uint8_t i = 0; i < sizeof written; i++) {
        written[i] = 0;
    }
}

static uint8_t page_complete(void) {
    for (uint8_t i = 0; i < sizeof supplied; i++) {
        if (supplied[i] != 0xFF) {
            return 0;
        }
    }
    return 1;
}

static void spm_page_erase(uint16_t address) {
    boot_page_erase(address);
    boot_spm_busy_wait();
}

/* Writes the buffer into its page and reads it back; 1 when the flash holds it. */
static uint8_t page_write(void) {
    const uint16_t base = (uint16_t)page_number * SPM_PAGESIZE;
    spm_page_erase(base);
    for (uint8_t i = 0; i < SPM_PAGESIZE; i += 2) {
        boot_page_fill(base + i, (uint16_t)(page[i] | (page[i + 1] << 8)));
    }
    boot_page_write(base);
    boot_spm_busy_wait();
    boot_rww_enable();
    for (uint8_t i = 0; i < SPM_PAGESIZE; i++) {
        if (pgm_read_byte(base + i) != page[i]) {
            return 0;
        }
    }
    written[page_number / 8] = (uint8_t)(written[page_number / 8] | (1u << (page_number % 8)));
    page_dirty = 0;
    return 1;
}

static uint8_t page_erased(uint16_t base) {
    for (uint8_t i = 0; i < SPM_PAGESIZE; i++) {
        if (pgm_read_byte(base + i) != 0xFF) {
            return 0;
        }
    }
    return 1;
}

/* What lies in the application section after a run is that run's image alone. */
static void erase_unwritten_pages(void) {
    for (uint8_t p = 0; p < PAGES; p++) {
        const uint16_t base = (uint16_t)p * SPM_PAGESIZE;
        if (!(written[p / 8] & (1u << (p % 8))) && !page_erased(base)) {
            spm_page_erase(base);
        }
    }
    boot_rww_enable();
}

static int8_t hex_digit(uint8_t c) {
    if (c >= '0' && c <= '9') {
        return (int8_t)(c - '0');
    }
    if (c >= 'A' && c <= 'F') {
        return (int8_t)(c - 'A' + 10);
    }
    if (c >= 'a' && c <= 'f') {
        return (int8_t)(c - 'a' + 10);
    }
    return -1;
}

/* Turns the line's hexadecimal digits after ':' into bytes in place; their count, or -1. */
static int16_t decode_line(void) {
    if (line_too_long || line_length < 11 || line[0] != ':' || (line_length - 1) % 2) {
        return -1;
    }
    uint8_t n = 0;
    for (uint8_t i = 1; i < line_length; i += 2) {
        const int8_t high = hex_digit(line[i]);
        const int8_t low = hex_digit(line[i + 1]);
        if (high < 0 || low < 0) {
            return -1;
        }
        line[n++] = (uint8_t)((high << 4) | low);
    }
    return n;
}

/* Takes one decoded record (count, address, type, data, checksum in line[]); answers it. */
static uint8_t take_record(uint8_t n) {
    const uint8_t count = line[0];
    const uint16_t address = (uint16_t)((line[1] << 8) | line[2]);
    const uint8_t type = line[3];
    uint8_t sum = 0;
    if (n != (uint8_t)(count + 5)) {
        answer('E', 'R', 'R', 'L');
        return 0;
    }
    for (uint8_t i = 0; i < n; i++) {
        sum = (uint8_t)(sum + line[i]);
    }
    if (sum != 0) {
        answer('E', 'R', 'R', 'C');
        return 0;
    }
#if REFUSE_EVERY
    if (++records_seen % REFUSE_EVERY == 0) {
        answer('E', 'R', 'R', 'X');
        return 0;
    }
#endif
    if (type == 0x01) {
        if (page_dirty && !page_write()) {
            answer('E', 'R', 'R', 'V');
            return 0;
        }
        erase_unwritten_pages();
        answer('O', 'K', '3', 0);
        return 1;
    }
    if (type != 0x00) {
        answer('E', 'R', 'R', 'T');
        return 0;
    }
    if (count == 0) {
        answer('O', 'K', '1', 0);
        return 0;
    }
    const uint16_t last = (uint16_t)(address + count - 1);
    if (last < address || last >= APPLICATION_END || last / SPM_PAGESIZE != address / SPM_PAGESIZE) {
        answer('E', 'R', 'R', 'A');
        return 0;
    }
    const uint8_t number = (uint8_t)(address / SPM_PAGESIZE);
    char status = '1';
    if (number != page_number) {
        if (page_dirty) {
            if (!page_write()) {
                answer('E', 'R', 'R', 'V');
                return 0;
            }
            status = '2';
        }
        page_clear(number);
    }
    for (uint8_t i = 0; i < count; i++) {
        const uint8_t at = (uint8_t)((address + i) % SPM_PAGESIZE);
        page[at] = line[4 + i];
        supplied[at / 8] = (uint8_t)(supplied[at / 8] | (1u << (at % 8)));
    }
    page_dirty = 1;
    if (page_complete()) {
        if (!page_write()) {
            answer('E', 'R', 'R', 'V');
            return 0;
        }
        status = '3';
    }
    answer('O', 'K', status, 0);
    return 0;
}

/* Receives records until the end record is taken. */
static void serve(void) {
    for (;;) {
        loop_until_bit_is_set(UCSR0A, RXC0);
        const uint8_t c = UDR0;
        if (c == '$') {
            put('$');
            line_length = 0;
            line_too_long = 0;
            page_clear(0xFF);
            session_reset();
        } else if (c == '\n') {
            if (line_length > 0 && line[line_length - 1] == '\r') {
                line_length--;
            }
            const int16_t n = decode_line();
            line_length = 0;
            line_too_long = 0;
            if (n < 0) {
                answer('E', 'R', 'R', 'F');
            } else if (take_record((uint8_t)n)) {
                return;
            }
        } else if (line_length < LINE_MAX) {
            line[line_length++] = c;
        } else {
            line_too_long = 1;
        }
    }
}

/* Waits about a second for "$"; 1 when it came. Other bytes are line noise. */
static uint8_t flash_request_seen(void) {
    timer_start((uint16_t)(F_CPU / 1024 - 1));
    while (!timer_done()) {
        if (bit_is_set(UCSR0A, RXC0) && UDR0 == '$') {
            timer_stop();
            return 1;
        }
    }
    timer_stop();
    return 0;
}

int main(void) {
    MCUSR = 0;
    wdt_disable();
    uart_init();
    session_reset();
    if (application_present() && !flash_request_seen()) {
        start_application();
    }
    /* The request seen in the wait; without an application serve() answers the first. */
    if (application_present()) {
        put('$');
    }
    for (;;) {
        serve();
        if (application_present()) {
            start_application();
        }
    }
}
