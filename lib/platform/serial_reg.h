// serial_reg.h - the registers of the 8250 / 16450 / 16550 / 16550A UART and their bits, by
// their datasheet names: what the UART model (uart.h) implements and the port driver
// (lib/driver) programs. Hardware only: no model and no driver policy (the values the driver
// writes are composed from these in its own header).
#pragma once

#include <cstdint>

// Register offsets from the base address, by DLAB bank (LCR bit 7); (r) read, (w) write.
namespace uart_reg {
// DLAB 0
inline constexpr std::uint8_t RBR = 0; // (r) receive buffer
inline constexpr std::uint8_t THR = 0; // (w) transmit holding
inline constexpr std::uint8_t IER = 1; // (rw) interrupt enable
// DLAB 1
inline constexpr std::uint8_t DLL = 0; // (rw) divisor latch, low byte
inline constexpr std::uint8_t DLM = 1; // (rw) divisor latch, high byte
// Either bank
inline constexpr std::uint8_t IIR = 2; // (r) interrupt identification
inline constexpr std::uint8_t FCR = 2; // (w) FIFO control (16550 and 16550A)
inline constexpr std::uint8_t LCR = 3; // (rw) line control
inline constexpr std::uint8_t MCR = 4; // (rw) modem control
inline constexpr std::uint8_t LSR = 5; // (r) line status
inline constexpr std::uint8_t MSR = 6; // (r) modem status
inline constexpr std::uint8_t SCR = 7; // (rw) scratch (not on the 8250)
} // namespace uart_reg

namespace uart_bits {
// IER
inline constexpr std::uint8_t IER_RDI = 0x01;      // received data available
inline constexpr std::uint8_t IER_THRI = 0x02;     // transmitter holding register empty
inline constexpr std::uint8_t IER_RLSI = 0x04;     // receiver line status
inline constexpr std::uint8_t IER_MSI = 0x08;      // modem status
inline constexpr std::uint8_t IER_MASK = 0x0F;     // the bits that exist
inline constexpr std::uint8_t IER_RESERVED = 0xF0; // read 0 on every type
// IIR
inline constexpr std::uint8_t IIR_NO_INT = 0x01;      // no interrupt pending
inline constexpr std::uint8_t IIR_ID_MASK = 0x0E;     // bits 3..1: what is pending
inline constexpr std::uint8_t IIR_MSI = 0x00;         // modem status
inline constexpr std::uint8_t IIR_THRI = 0x02;        // transmitter holding register empty
inline constexpr std::uint8_t IIR_RDI = 0x04;         // received data available
inline constexpr std::uint8_t IIR_RLSI = 0x06;        // receiver line status
inline constexpr std::uint8_t IIR_TIMEOUT = 0x0C;     // character time-out (bit 3: 16550 and later)
inline constexpr std::uint8_t IIR_RESERVED = 0x30;    // read 0 on every type
inline constexpr std::uint8_t IIR_FIFO_MASK = 0xC0;   // bits 7..6: FIFO mode, as the type shows it
inline constexpr std::uint8_t IIR_FIFO_16550 = 0x80;  // FIFOs on but unusable (bit 7 only)
inline constexpr std::uint8_t IIR_FIFO_16550A = 0xC0; // FIFOs on and working
// FCR
inline constexpr std::uint8_t FCR_ENABLE_FIFO = 0x01;
inline constexpr std::uint8_t FCR_CLEAR_RCVR = 0x02;
inline constexpr std::uint8_t FCR_CLEAR_XMIT = 0x04;
inline constexpr std::uint8_t FCR_DMA_SELECT = 0x08;
inline constexpr std::uint8_t FCR_TRIGGER_MASK = 0xC0; // receive trigger level
inline constexpr std::uint8_t FCR_TRIGGER_1 = 0x00;
inline constexpr std::uint8_t FCR_TRIGGER_4 = 0x40;
inline constexpr std::uint8_t FCR_TRIGGER_8 = 0x80;
inline constexpr std::uint8_t FCR_TRIGGER_14 = 0xC0;
// LCR
inline constexpr std::uint8_t LCR_WLEN_MASK = 0x03; // 5 + n data bits
inline constexpr std::uint8_t LCR_WLEN5 = 0x00;
inline constexpr std::uint8_t LCR_WLEN6 = 0x01;
inline constexpr std::uint8_t LCR_WLEN7 = 0x02;
inline constexpr std::uint8_t LCR_WLEN8 = 0x03;
inline constexpr std::uint8_t LCR_STOP = 0x04;   // 2 stop bits (1.5 with 5 data bits)
inline constexpr std::uint8_t LCR_PARITY = 0x08; // parity enable
inline constexpr std::uint8_t LCR_EPAR = 0x10;   // even parity
inline constexpr std::uint8_t LCR_SPAR = 0x20;   // stick parity
inline constexpr std::uint8_t LCR_SBC = 0x40;    // set break
inline constexpr std::uint8_t LCR_DLAB = 0x80;   // divisor latch access
// MCR
inline constexpr std::uint8_t MCR_DTR = 0x01;
inline constexpr std::uint8_t MCR_RTS = 0x02;
inline constexpr std::uint8_t MCR_OUT1 = 0x04;
inline constexpr std::uint8_t MCR_OUT2 = 0x08; // gates the interrupt output onto the bus on a PC
inline constexpr std::uint8_t MCR_LOOP = 0x10;
inline constexpr std::uint8_t MCR_MASK = 0x1F;     // the bits that exist
inline constexpr std::uint8_t MCR_RESERVED = 0xE0; // read 0 on every type
// LSR
inline constexpr std::uint8_t LSR_DR = 0x01;    // data ready
inline constexpr std::uint8_t LSR_OE = 0x02;    // overrun error
inline constexpr std::uint8_t LSR_PE = 0x04;    // parity error
inline constexpr std::uint8_t LSR_FE = 0x08;    // framing error
inline constexpr std::uint8_t LSR_BI = 0x10;    // break interrupt
inline constexpr std::uint8_t LSR_THRE = 0x20;  // transmitter holding register empty
inline constexpr std::uint8_t LSR_TEMT = 0x40;  // transmitter empty (shift register too)
inline constexpr std::uint8_t LSR_FIFOE = 0x80; // an error somewhere in the receive FIFO
// The conditions of the receiver line status interrupt, cleared by reading LSR.
inline constexpr std::uint8_t LSR_BRK_ERROR_BITS = LSR_OE | LSR_PE | LSR_FE | LSR_BI;
// MSR
inline constexpr std::uint8_t MSR_DCTS = 0x01; // CTS changed
inline constexpr std::uint8_t MSR_DDSR = 0x02; // DSR changed
inline constexpr std::uint8_t MSR_TERI = 0x04; // trailing edge of RI
inline constexpr std::uint8_t MSR_DDCD = 0x08; // DCD changed
inline constexpr std::uint8_t MSR_CTS = 0x10;
inline constexpr std::uint8_t MSR_DSR = 0x20;
inline constexpr std::uint8_t MSR_RI = 0x40;
inline constexpr std::uint8_t MSR_DCD = 0x80;
inline constexpr std::uint8_t MSR_DELTAS = 0x0F; // the four change bits, cleared by reading MSR
} // namespace uart_bits
