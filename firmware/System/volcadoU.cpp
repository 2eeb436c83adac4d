/*
 * The console formatter. Nothing is buffered between characters: each one
 * reaches the port driver the moment it exists, so a long message leaves at
 * the port's pace and holds its caller for as long as the port needs.
 */
#include "volcadoU.h"

#include <stdint.h>
#include <string.h>

#include "uart1.h"
#include "uart2.h"

const char hextab[17] = "0123456789ABCDEF";

namespace {

/* A precision of exactly this value, written or passed, is no precision. */
constexpr int kSinPrecision = 30000;
/* Longest converted number: the precision's zeros are cut at this length. */
constexpr int kAbuf = 20;
constexpr int kMayorEntero = 0x7FFFFFFF;

/* A run of decimal digits; saturates rather than overflowing. */
int leeNumero(const char *&p) {
    int n = 0;
    while (*p >= '0' && *p <= '9') {
        const int digito = *p - '0';
        n = (n > (kMayorEntero - digito) / 10) ? kMayorEntero : n * 10 + digito;
        ++p;
    }
    return n;
}

}  // namespace

/* One argument slot. The chip passes every argument in a 4-byte slot; the
   slot is read as a 32-bit unsigned int so the host build sees the same bits. */
#define SLOT(args) static_cast<uint32_t>(va_arg(args, unsigned int))

void putcharU(const char canal, const char c) {
    if (canal == 0) {
        charOutU1(c);
    } else if (canal == 1) {
        charOutU2(c);
    }
}

void volcadoU(const char canal, const char *format, va_list args) {
    if (format == 0) return;
    const char *p = format;
    for (;;) {
        const char c = *p++;
        if (c == '\0') return;
        if (c != '%') {
            putcharU(canal, c);
            continue;
        }

        bool ljustify = false;
        int fwidth = 0;
        int prec = kSinPrecision;
        char padchar = ' ';
        char abuf[kAbuf];
        const char *sp = abuf;
        int len = 0;

        if (*p == '-') {
            ljustify = true;
            ++p;
        }
        if (*p == '*') {
            fwidth = static_cast<int>(SLOT(args));
            ++p;
        } else if (*p >= '0' && *p <= '9') {
            if (*p == '0') padchar = '0';
            fwidth = leeNumero(p);
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                prec = static_cast<int>(SLOT(args));
                ++p;
            } else if (*p >= '0' && *p <= '9') {
                prec = leeNumero(p);
            }
        }
        if (*p == 'l') ++p;
        const char conversion = *p;
        /* An unfinished directive: never step over the terminating zero. */
        if (conversion == '\0') return;
        ++p;

        switch (conversion) {
        case 'd':
        case 'u':
        case 'o':
        case 'x':
        case 'h': {
            uint32_t valor = SLOT(args);
            bool negativo = false;
            if (conversion == 'd' && static_cast<int32_t>(valor) < 0) {
                negativo = true;
                valor = 0u - valor;   /* also right for -2147483648 */
            }
            char *q = abuf + kAbuf;
            if (conversion == 'o') {
                do {
                    *--q = hextab[valor & 7u];
                    valor >>= 3;
                } while (valor != 0);
            } else if (conversion == 'x' || conversion == 'h') {
                do {
                    *--q = hextab[valor & 15u];
                    valor >>= 4;
                } while (valor != 0);
            } else {
                do {
                    *--q = hextab[valor % 10u];
                    valor /= 10u;
                } while (valor != 0);
            }
            if (negativo) *--q = '-';
            len = static_cast<int>(abuf + kAbuf - q);
            /* Precision zeros go in front of the sign too. */
            if (prec != kSinPrecision) {
                while (len < prec && len < kAbuf) {
                    *--q = '0';
                    ++len;
                }
            }
            sp = q;
            /* A zero-filled field is always right-justified. */
            if (padchar == '0') ljustify = false;
            break;
        }
        case 'c':
            abuf[0] = static_cast<char>(SLOT(args) & 0xFFu);
            sp = abuf;
            len = 1;
            padchar = ' ';
            break;
        case 's': {
            const char *s = va_arg(args, const char *);
            if (s == 0) s = "(null)";
            const int limite = prec < 0 ? kSinPrecision : prec;
            const size_t largo = strlen(s);
            len = largo < static_cast<size_t>(limite) ? static_cast<int>(largo) : limite;
            sp = s;
            padchar = ' ';
            break;
        }
        default:
            abuf[0] = conversion;
            sp = abuf;
            len = 1;
            padchar = ' ';
            break;
        }

        if (!ljustify) {
            for (int i = len; i < fwidth; ++i) putcharU(canal, padchar);
        }
        for (int i = 0; i < len; ++i) putcharU(canal, sp[i]);
        if (ljustify) {
            for (int i = len; i < fwidth; ++i) putcharU(canal, ' ');
        }
    }
}
