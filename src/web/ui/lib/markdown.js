// The Markdown a persona writes (emphasis, code, links, lists, paragraphs) turned into DOM nodes. Only text nodes and
// a fixed set of elements are made: nothing in the text can become markup, and links go only to http(s) addresses.

import {h} from './dom.js';

// Inline spans of one line: [kind, text, href?] with kind text, strong, em, code or link.
export function inlineSpans(line) {
    const spans = [];
    const pattern = new RegExp([
        /`([^`]+)`/.source,                                 // code
        /\*\*([^*]+)\*\*|__([^_]+)__/.source,                 // strong
        /\*([^*\s][^*]*)\*|(?<!\w)_([^_\s][^_]*)_(?!\w)/.source,  // emphasis; not inside snake_case words
        /\[([^\]]+)\]\((https?:\/\/[^\s)]+)\)/.source,        // a link to a web address only
    ].join('|'), 'g');
    let last = 0;
    for (const m of line.matchAll(pattern)) {
        if (m.index > last) {
            spans.push(['text', line.slice(last, m.index)]);
        }
        if (m[1] !== undefined) {
            spans.push(['code', m[1]]);
        } else if (m[2] !== undefined || m[3] !== undefined) {
            spans.push(['strong', m[2] ?? m[3]]);
        } else if (m[4] !== undefined || m[5] !== undefined) {
            spans.push(['em', m[4] ?? m[5]]);
        } else {
            spans.push(['link', m[6], m[7]]);
        }
        last = m.index + m[0].length;
    }
    if (last < line.length) {
        spans.push(['text', line.slice(last)]);
    }
    return spans;
}

const HEADING = /^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$/;

// Blocks of the text: {kind: 'p', lines}, {kind: 'code', text}, {kind: 'ul' | 'ol', items}, {kind: 'h', level, text}.
export function markdownBlocks(text) {
    const blocks = [];
    const lines = String(text ?? '').replace(/\r\n?/g, '\n').split('\n');
    let i = 0;
    while (i < lines.length) {
        const line = lines[i];
        if (/^```/.test(line)) {
            const body = [];
            for (i += 1; i < lines.length && !/^```/.test(lines[i]); i += 1) {
                body.push(lines[i]);
            }
            i += 1;  // the closing fence, when there is one
            blocks.push({kind: 'code', text: body.join('\n')});
            continue;
        }
        const heading = HEADING.exec(line);
        if (heading) {
            blocks.push({kind: 'h', level: heading[1].length, text: heading[2]});
            i += 1;
            continue;
        }
        const bullet = /^\s*[-*+]\s+(.*)$/;
        const number = /^\s*\d+[.)]\s+(.*)$/;
        const list = bullet.test(line) ? ['ul', bullet] : number.test(line) ? ['ol', number] : null;
        if (list) {
            const items = [];
            while (i < lines.length && list[1].test(lines[i])) {
                items.push(list[1].exec(lines[i])[1]);
                i += 1;
            }
            blocks.push({kind: list[0], items});
            continue;
        }
        if (line.trim() === '') {
            i += 1;
            continue;
        }
        const paragraph = [];
        while (i < lines.length && lines[i].trim() !== '' && !/^```/.test(lines[i]) && !bullet.test(lines[i]) &&
               !number.test(lines[i]) && !HEADING.test(lines[i])) {
            paragraph.push(lines[i]);
            i += 1;
        }
        blocks.push({kind: 'p', lines: paragraph});
    }
    return blocks;
}

function inlineNodes(line) {
    return inlineSpans(line).map(([kind, text, href]) => {
        if (kind === 'text') {
            return text;
        }
        if (kind === 'link') {
            return h('a', {href, target: '_blank', rel: 'noopener noreferrer'}, text);
        }
        return h(kind, {}, text);
    });
}

// The nodes for `text`, each block an element of class `className` (paragraphs) or a list or code block.
export function renderMarkdown(text, className) {
    return markdownBlocks(text).map((block) => {
        if (block.kind === 'code') {
            // A long line scrolls: focusable, so the keyboard can scroll it too.
            return h('pre', {class: `${className} code-block`, tabindex: '0'}, h('code', {}, block.text));
        }
        if (block.kind === 'h') {
            // Below the page's own headings: a file's "#" is a section of the card it is shown in.
            return h(`h${Math.min(6, block.level + 2)}`, {class: `${className} md-heading`}, inlineNodes(block.text));
        }
        if (block.kind === 'ul' || block.kind === 'ol') {
            return h(block.kind, {class: `${className} md-list`},
                     block.items.map((item) => h('li', {}, inlineNodes(item))));
        }
        const lines = block.lines.flatMap((line, n) => (n === 0 ? [] : [h('br')]).concat(inlineNodes(line)));
        return h('p', {class: className}, lines);
    });
}
