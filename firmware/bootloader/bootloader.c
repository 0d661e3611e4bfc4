/*
 * flashline's bootloader for AVRs with a boot section at the top of their flash (the
 * ATmega168, 168A, 168P, 168PA and the ATmega164PA: 0x3800-0x3FFF): it lives in the boot
 * section, talks on USART0 at 9600 baud 8N1 and writes the application section below it
 * from Intel HEX records, one record a line. The chip's numbers come from its file in
 * firmware/chips/ as CHIP_* definitions.
 *
 * On the line:
 * - "$" between two lines, or after the line has been quiet for 50 ms or more: the flash
 *   request, answered with "$". It opens a session; a line begun and a page not yet
 *   written are dropped, so a run after an interrupted one starts cleanly. A "$" among a
 *   line's bytes arriving back to back is a bad character of that line (a bit flipped on
 *   the way), refused with the line.
 * - A record line (CR LF or LF): answered with exactly one line, "OK" and a status
 *   character, or a refusal that does not begin with "OK":
 *     OK1  record taken into the page buffer
 *     OK2  record taken, and the page buffered before it (of another page) written and
 *          read back equal
 *     OK3  record taken; it completed its page, which was written and read back equal
 *     OK3  (to the end record) the last page written, every application page this
 *          session did not write erased, page 0 written last; then the application
 *          starts. A session that stored no data erases nothing.
 *     ERRF line is not a record (no ':', odd length, not hexadecimal, too long), or a
 *          line begun and then quiet for a second: its line end was lost
 *     ERRL byte count does not match the line's length
 *     ERRC checksum wrong
 *     ERRS a good record with no session open: after a reset in the middle of a
 *          session the rest of that session is refused, as its beginning is lost
 *     ERRT record type other than data (00) or end (01)
 *     ERRA record reaches into the boot section, or leaves its page
 *     ERRV a page read back unequal (it stays buffered; the record sent again retries)
 *   A refused record is stored nowhere. An empty line is no record and gets no answer.
 *   A page whose records come in two visits, another page between them, keeps both.
 * - Before a session first changes the flash it erases page 0, the application's reset
 *   vector, and page 0's own records stay in RAM until the end record: a reset or power
 *   cut in the middle of a session leaves no application that could start, and the
 *   bootloader waits for the next flashing however long it takes.
 * - After reset: without a "$" within about one second the application starts, if its
 *   first word is not erased flash; without an application the bootloader waits. A "$"
 *   that no record taken follows for three seconds (a receiver on the same line that
 *   talks in "$" sentences) starts the application too.
 *
 * The USART and the timer are polled, not driven by interrupts: the vectors stay where
 * the application wants them. Whatever an application left in the registers the
 * bootloader relies on (interrupts, the watchdog, the clock prescaler, power reduction,
 * the vector select, Timer 1, USART0) is set at its start; Timer 1 goes back to its
 * reset state at the hand-over, USART0 stays set up for 9600 baud.
 *
 * Fuses (in the ELF's .fuse section) and lock byte (.lock) are the chip file's: a boot
 * section of the chip file's size, reset into it, and no SPM into the boot section, so a
 * fault in an application cannot overwrite the bootloader.
 */
#include <avr/boot.h>
#include <avr/fuse.h>
#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/lock.h>
#include <avr/pgmspace.h>
#include <avr/power.h>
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

#ifndef PRR
#define PRR PRR0 /* the name on chips with more than one power reduction register */
#endif

#ifndef CHIP_BOOT_START
#error "the chip's numbers are missing: build through firmware/CMakeLists.txt"
#endif
_Static_assert(CHIP_PAGE_SIZE == SPM_PAGESIZE, "the chip file's page size is not the chip's");
_Static_assert(CHIP_FLASH_SIZE == FLASHEND + 1, "the chip file's flash size is not the chip's");
_Static_assert(CHIP_BOOT_START + CHIP_BOOT_SIZE == CHIP_FLASH_SIZE,
               "the boot section is not the top of the flash");
_Static_assert(CHIP_BOOT_START % CHIP_PAGE_SIZE == 0, "the boot section starts inside a page");

#define PAGES (CHIP_BOOT_START / CHIP_PAGE_SIZE)
/* A page number fits a byte, 0xFF meaning none. */
_Static_assert(PAGES < 0xFF, "more pages than a page number holds");
/* An offset into a page, and the loops over one: a byte while a page is smaller than 256
 * bytes, so that a loop to the page's end ends. */
#if CHIP_PAGE_SIZE < 256
typedef uint8_t page_offset;
#else
typedef uint16_t page_offset;
#endif
/* A bit for each byte of the page buffer that a record supplied, and for each page that
 * the session wrote. */
#define SUPPLIED_BYTES (CHIP_PAGE_SIZE / 8)
#define WRITTEN_BYTES ((PAGES + 7) / 8)
#define LINE_MAX 80

/* Timer 1 ticks every 50 ms; the waits are counted in ticks. */
#define TICK_MS 50
#define TICK_COUNTS (F_CPU / 1024 * TICK_MS / 1000)
/* Two tick edges since the last byte: at least 50 ms of silence, some 50 byte times. */
#define REQUEST_QUIET_TICKS 2
/* A line begun and then quiet for a second: its line end was lost on the way. */
#define LINE_LOST_TICKS 20
/* After reset, a second for the flash request before the application starts. */
#define REQUEST_WAIT_TICKS 20
/* Three seconds without a record taken: the "$" was no flasher's. */
#define STRAY_REQUEST_TICKS 60

FUSES = {
    .low = CHIP_FUSE_LOW,
    .high = CHIP_FUSE_HIGH,
    .extended = CHIP_FUSE_EXTENDED,
};
LOCKBITS = CHIP_LOCK;

static uint8_t line[LINE_MAX];
static uint8_t line_length;
static uint8_t line_too_long;
static uint8_t page[CHIP_PAGE_SIZE];
static uint8_t first_page[CHIP_PAGE_SIZE]; /* page 0 of the session, written last */
static uint8_t supplied[SUPPLIED_BYTES];
static uint8_t page_number = 0xFF; /* the page the buffer holds; 0xFF: none */
static uint8_t page_dirty;
static uint8_t written[WRITTEN_BYTES]; /* page 0's bit: held in first_page */
static uint8_t session;                /* a "$" opened it; the end record closes it */
static uint8_t stored;                 /* the session stored a data byte */
static uint8_t quiet;                  /* ticks since the last byte received */
static uint8_t idle;                   /* ticks since serving began or a record was taken */
#if REFUSE_EVERY
static uint8_t records_seen;
#endif

/* Whatever an application left: its USART interrupts off (UCSR0B written whole), the
 * transmitter and receiver kept on, as switching them off and on would drop a byte on its
 * way in. */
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

/* Timer 1 as the reset left it, whatever mode an application chose. */
static void timer_reset(void) {
    TCCR1B = 0;
    TCCR1A = 0;
    TIMSK1 = 0;
    TCNT1 = 0;
    OCR1A = 0;
    TIFR1 = _BV(ICF1) | _BV(OCF1B) | _BV(OCF1A) | _BV(TOV1);
}

static void ticks_start(void) {
    timer_reset();
    OCR1A = TICK_COUNTS - 1;
    TCCR1B = _BV(WGM12) | _BV(CS12) | _BV(CS10); /* clear on match, F_CPU / 1024 */
}

static uint8_t tick(void) {
    if (bit_is_clear(TIFR1, OCF1A)) {
        return 0;
    }
    TIFR1 = _BV(OCF1A);
    return 1;
}

static void start_application(void) {
    /* The last answer's stop bit goes out before the USART is handed back. */
    if (sent) {
        loop_until_bit_is_set(UCSR0A, TXC0);
    }
#if START_DELAY_MS
    ticks_start();
    for (uint8_t t = 0; t < START_DELAY_MS / TICK_MS;) {
        t += tick();
    }
#endif
    /* The USART stays as it is: the application sets it up its own way. */
    timer_reset();
    __asm__ volatile("jmp 0");
}

static uint8_t application_present(void) {
    return pgm_read_word(0) != 0xFFFF;
}

static uint8_t page_written(uint8_t number) {
    return (written[number / 8] >> (number % 8)) & 1;
}

/* The buffer for page NUMBER: what this session already wrote there, or erased. */
static void page_clear(uint8_t number) {
    const uint16_t base = (uint16_t)number * CHIP_PAGE_SIZE;
    const uint8_t again = number < PAGES && page_written(number);
    for (page_offset i = 0; i < CHIP_PAGE_SIZE; i++) {
        page[i] = !again ? 0xFF : number == 0 ? first_page[i] : pgm_read_byte(base + i);
    }
    for (uint8_t i = 0; i < SUPPLIED_BYTES; i++) {
        supplied[i] = 0;
    }
    page_number = number;
    page_dirty = 0;
}

static void session_reset(void) {
    page_clear(0xFF);
    for (uint8_t i = 0; i < WRITTEN_BYTES; i++) {
        written[i] = 0;
    }
    stored = 0;
}

static uint8_t page_complete(void) {
    for (uint8_t i = 0; i < SUPPLIED_BYTES; i++) {
        if (supplied[i] != 0xFF) {
            return 0;
        }
    }
    return 1;
}

static void spm_page_erase(uint16_t address) {
    boot_page_erase(address);
    boot_spm_busy_wait();
    boot_rww_enable();
}

/* Before a session changes the flash, the application is made invalid: whatever a reset
 * in the middle leaves never starts. */
static void invalidate(void) {
    if (application_present()) {
        spm_page_erase(0);
    }
}

/* Writes the buffer into the flash at its page and reads it back; 1 when equal. */
static uint8_t flash_page(void) {
    const uint16_t base = (uint16_t)page_number * CHIP_PAGE_SIZE;
    invalidate();
    spm_page_erase(base);
    for (page_offset i = 0; i < CHIP_PAGE_SIZE; i += 2) {
        boot_page_fill(base + i, (uint16_t)(page[i] | (page[i + 1] << 8)));
    }
    boot_page_write(base);
    boot_spm_busy_wait();
    boot_rww_enable();
    for (page_offset i = 0; i < CHIP_PAGE_SIZE; i++) {
        if (pgm_read_byte(base + i) != page[i]) {
            return 0;
        }
    }
    return 1;
}

/* Writes the buffered page; page 0 is only held, to be written after the end record. */
static uint8_t page_write(void) {
    if (page_number == 0) {
        for (page_offset i = 0; i < CHIP_PAGE_SIZE; i++) {
            first_page[i] = page[i];
        }
    } else if (!flash_page()) {
        return 0;
    }
    written[page_number / 8] = (uint8_t)(written[page_number / 8] | (1u << (page_number % 8)));
    page_dirty = 0;
    return 1;
}

static uint8_t page_erased(uint16_t base) {
    for (page_offset i = 0; i < CHIP_PAGE_SIZE; i++) {
        if (pgm_read_byte(base + i) != 0xFF) {
            return 0;
        }
    }
    return 1;
}

/* What lies in the application section after a session is that session's image alone;
 * page 0 goes last, so the application is valid only once all the rest is there. */
static uint8_t session_finish(void) {
    invalidate();
    for (uint8_t p = 0; p < PAGES; p++) {
        const uint16_t base = (uint16_t)p * CHIP_PAGE_SIZE;
        if (!page_written(p) && !page_erased(base)) {
            spm_page_erase(base);
        }
    }
    if (!page_written(0)) {
        return 1;
    }
    for (page_offset i = 0; i < CHIP_PAGE_SIZE; i++) {
        page[i] = first_page[i];
    }
    page_number = 0;
    return flash_page();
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

/* Takes one decoded record (count, address, type, data, checksum in line[]); answers it.
 * 1 when it was the end record and the session is complete. */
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
    if (!session) {
        answer('E', 'R', 'R', 'S');
        return 0;
    }
#if REFUSE_EVERY
    if (++records_seen % REFUSE_EVERY == 0) {
        answer('E', 'R', 'R', 'X');
        return 0;
    }
#endif
    if (type == 0x01) {
        if ((page_dirty && !page_write()) || (stored && !session_finish())) {
            answer('E', 'R', 'R', 'V');
            return 0;
        }
        session = 0;
        answer('O', 'K', '3', 0);
        return 1;
    }
    if (type != 0x00) {
        answer('E', 'R', 'R', 'T');
        return 0;
    }
    idle = 0;
    if (count == 0) {
        answer('O', 'K', '1', 0);
        return 0;
    }
    const uint16_t last = (uint16_t)(address + count - 1);
    if (last < address || last >= CHIP_BOOT_START ||
        last / CHIP_PAGE_SIZE != address / CHIP_PAGE_SIZE) {
        answer('E', 'R', 'R', 'A');
        return 0;
    }
    const uint8_t number = (uint8_t)(address / CHIP_PAGE_SIZE);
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
        const page_offset at = (page_offset)((address + i) % CHIP_PAGE_SIZE);
        page[at] = line[4 + i];
        supplied[at / 8] = (uint8_t)(supplied[at / 8] | (1u << (at % 8)));
    }
    page_dirty = 1;
    stored = 1;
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

static void line_drop(void) {
    line_length = 0;
    line_too_long = 0;
}

/* A line feed came: the line is a record, refused, or empty (no answer). 1 when it was
 * the end record that completed the session. */
static uint8_t line_end(void) {
    if (line_length > 0 && line[line_length - 1] == '\r') {
        line_length--;
    }
    if (line_length == 0 && !line_too_long) {
        return 0;
    }
    const int16_t n = decode_line();
    line_drop();
    if (n < 0) {
        answer('E', 'R', 'R', 'F');
        return 0;
    }
    return take_record((uint8_t)n);
}

/* Receives records until the end record completes a session, or until three seconds
 * without a record taken have passed with an application there to start. */
static void serve(void) {
    ticks_start();
    quiet = 0;
    idle = 0;
    for (;;) {
        if (tick()) {
            if (quiet < 0xFF) {
                quiet++;
            }
            if (idle < 0xFF) {
                idle++;
            }
            if (line_length > 0 && quiet == LINE_LOST_TICKS) {
                line_drop();
                answer('E', 'R', 'R', 'F');
            }
            if (idle >= STRAY_REQUEST_TICKS && application_present()) {
                return;
            }
        }
        if (bit_is_clear(UCSR0A, RXC0)) {
            continue;
        }
        const uint8_t c = UDR0;
        const uint8_t silence = quiet;
        quiet = 0;
        if (c == '$' && (line_length == 0 || silence >= REQUEST_QUIET_TICKS)) {
            put('$');
            line_drop();
            session_reset();
            session = 1;
        } else if (c == '\n') {
            if (line_end()) {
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
    ticks_start();
    for (uint8_t t = 0; t < REQUEST_WAIT_TICKS; t += tick()) {
        if (bit_is_set(UCSR0A, RXC0) && UDR0 == '$') {
            return 1;
        }
    }
    return 0;
}

int main(void) {
    cli();
    MCUSR = 0;
    wdt_disable();
    PRR = 0;
    clock_prescale_set(clock_div_1);
    MCUCR = _BV(IVCE); /* the vectors at 0, where the application has them */
    MCUCR = 0;
    uart_init();
    session_reset();
    if (application_present()) {
        if (!flash_request_seen()) {
            start_application();
        }
        /* The request seen in the wait opens a session. */
        put('$');
        session = 1;
    }
    for (;;) {
        serve();
        if (application_present()) {
            start_application();
        }
    }
}
