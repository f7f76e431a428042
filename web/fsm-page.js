// SPDX-License-Identifier: ISC
// fsm-page.js: the page's behaviour. It never loses text (asks before a
// load or a stale save replaces something, warns before leaving with
// unsaved edits), never puts a name or password in a URL or in storage,
// says what each reply means, and encrypts end to end on request. With the
// document manager it saves with save-if and shows conflicts, history,
// password change and delete.
import {
  DecryptError, NetworkError, createClient, defaultUrls, deriveKeys, encryptionAvailable, lineLimit, replies, storeName,
} from "./fsm-client.js";
import { jobs } from "./fsm-worker.js";

const $ = (id) => document.getElementById(id);
const form = $("form");
const controls = $("controls");
const nameField = $("name");
const passwordField = $("password");
const encrypt = $("encrypt");
const content = $("content");
const fileView = $("file-view");
const status = $("status");
const progress = $("progress");
const docState = $("doc-state");
const fileInput = $("file");
const cancelButton = $("cancel");
const encoder = new TextEncoder();

// Documents above this size, or that a text area would change, are shown as
// a file (size, kind, download) instead of being poured into the text area.
// Nor does Edit as text open bigger text: a text area lays out all of its
// text in one task the page cannot split (0.3 to 0.5 s per MiB in Chromium
// and Firefox on a shared machine, 20 s for 60 MiB), so such text is
// offered for download instead, to edit in an editor.
const textLimit = 1 << 20;

// ---------------------------------------------------------------------------
// Texts, English and German, after the browser's language list.

const texts = {
  en: {
    title: "fsm documents", name: "Name", password: "Password", show: "Show", hide: "Hide",
    rules: 'Blanks, dots and other punctuation in a name count as "_": "a.b", "a b" and "a_b" are one document. Names and passwords count at most 100 bytes.',
    encrypt: "End-to-end encryption", encryptNote: "The server never sees your password or the content.",
    encryptNeedsHttps: "End-to-end encryption needs HTTPS: this page is not in a secure context.",
    content: "Content", load: "Load", save: "Save", open: "Open file…", download: "Download", copyLink: "Copy link",
    editText: "Edit as text", closeFile: "Close file", keys: "Enter in a field loads; Ctrl+S (⌘S) saves.",
    unsaved: "● Unsaved changes", savedAt: (t) => `Saved ${t}`, loadedAt: (t) => `Loaded ${t}, no changes`,
    loading: "Loading…", saving: "Saving…", checking: "Checking the stored version…", deriving: "Deriving the key…",
    inspecting: "Looking at the document…", comparing: "Comparing with the stored version…", cancel: "Cancel",
    cancelledLoad: "Load cancelled: nothing here changed.",
    cancelledBeforeSend: "Save cancelled before anything was sent: the stored version is unchanged.",
    cancelledDuringSend: "Save cancelled while sending: the server holds either its previous version or all of yours, never a mix. Load the document to see which; your text is still here.",
    switchToEncrypted: "This document is stored without end-to-end encryption, and the server takes only its plain password: it cannot be switched in place. Untick End-to-end encryption to save it as it is, or save it encrypted under a new name.",
    switchToPlain: "This document is stored end-to-end encrypted: tick End-to-end encryption to save it, or save it without encryption under a new name.",
    progress: (done, total) => `${done} of ${total}`,
    needName: "Enter a name.",
    nameTooLong: (n) => `The name is ${n} bytes long; the server keeps only the first 100. Shorten it.`,
    passwordTooLong: (n) => `The password is ${n} bytes long; the server keeps only the first 100. Shorten it, or use end-to-end encryption (any length works there).`,
    saved: (t) => `saved at ${t}.`,
    loaded: "loaded.", loadedEncrypted: "loaded and decrypted in this browser.",
    loadCancelled: "Load cancelled: your unsaved text is still here.",
    saveCancelled: "Not saved: the stored version stays. Download your text to keep it, then load the document to see the other version.",
    confirmReplace: "The text here has unsaved changes. Replace it with the loaded document?",
    confirmChanged: "This document was changed on the server since you loaded or saved it (another tab or person). Overwrite that version with yours?",
    confirmExists: "A document with this name and password exists already. Replace it with the content here?",
    confirmClose: "The file here has unsaved changes. Close it anyway?",
    confirmLineEnds: "This text has other line ends than \\n (or a byte order mark); as text they become \\n, and saving changes the bytes. Edit it as text anyway?",
    leave: "You have unsaved changes.",
    glossSave: {
      [replies.exists]: "this name is taken, or the password is wrong. Check the password (and whether the document is end-to-end encrypted), or choose another name.",
      [replies.fileError]: "the server could not create or write the document's file: nothing was stored. The site needs fixing (documents directory not writable?); tell its administrator.",
      [replies.writeError]: "writing failed (disk full?): the stored version is unchanged. Your text is still here; try again later.",
      [replies.noContentLength]: "the web server passed no body length: nothing was stored. The site needs fixing.",
    },
    glossLoad: {
      [replies.wrongPassword]: "wrong password. Check it (Caps Lock?); both the plain and the encrypted form were tried.",
      [replies.fileError]: 'no document by this name, or the server cannot read it. Check the name (blanks and dots count as "_").',
    },
    wrongPasswordPlainOnly: "wrong password. Check it (Caps Lock?). Only the plain form was tried: an end-to-end encrypted document opens only over HTTPS.",
    httpGloss: "the web server did not run the program. The site needs fixing.",
    unexpected: "unexpected reply from the server.",
    networkError: "Network error", networkGloss: "the server did not answer. Your text is still here; try again.",
    pageError: "Error in the page", pageGloss: (m) => `${m}. Your text is still here; reload the page and try again.`,
    tampered: "Not decrypted: the stored content was changed, or it was not encrypted with this password. Nothing was shown.",
    notEncrypted: "Not decrypted: the document is not in fsm's encrypted format. Nothing was shown.",
    version: "Not decrypted: the document uses a newer encryption format. Use a newer page.",
    noCrypto: "Saving with end-to-end encryption needs HTTPS: this page is not in a secure context.",
    fileInfo: (size, kind) => `${kind}, ${size}. Shown as a file: download it to see it, or save it as it is.`,
    tooBigToEdit: (limit) => `Too big to edit here as text (more than ${limit}; the page would freeze): download it, edit it in a text editor and bring it back with Open file….`,
    openingText: "Opening as text…", openedText: "Opened as text.", notOpenedText: "Not opened as text: nothing here changed.",
    opened: (file) => `Opened ${file}: save to store it.`,
    linkCopied: (url) => `Link copied (it holds the name, never the password): ${url}`,
    linkShown: (url) => `Copy this link (it holds the name, never the password): ${url}`,
    kinds: { text: "UTF-8 text", binary: "binary data" },
    // The document manager's.
    history: "History", changePassword: "Change password", deleteDoc: "Delete",
    conflictTitle: "Saved by someone else meanwhile",
    conflictNote: "Another save changed this document after you loaded or saved it. Lines only in theirs are marked −, lines only in yours +.",
    overwrite: "Overwrite with mine", takeTheirs: "Take theirs", otherName: "Or save mine as:", saveAs: "Save as", encryptNew: "Encrypt end to end",
    historyTitle: "Earlier versions", close: "Close", newPassword: "New password", apply: "Change",
    passwordNote: "The stored content is kept and stored again under the new password (encrypted or not). Earlier versions hold the old password and are removed.",
    conflict: "Not saved: someone else saved this document meanwhile. Compare below, then overwrite, take theirs or save yours under another name.",
    conflictGone: "Not saved: this document was deleted meanwhile, or a document of this name exists already.",
    conflictBinary: (theirs, yours) => `Theirs: ${theirs}. Yours: ${yours}. Not text: no line comparison.`,
    tookTheirs: "Took theirs: the page now shows the stored version.",
    noVersions: "No earlier versions: every replace keeps one from now on.",
    versionLine: (when, sz) => `${when} · ${sz}`,
    preview: "Preview", restore: "Restore",
    confirmRestore: (when) => `Restore the version of ${when}? The current document is kept as the newest version.`,
    restored: (when) => `restored the version of ${when}.`,
    versionNotText: (sz, kind) => `${kind}, ${sz}: not shown as text.`,
    passwordChanged: "password changed.", versionsDropped: "Earlier versions were removed: they held the old password.",
    confirmDelete: (name) => `Delete the document “${name}” and all its earlier versions? This cannot be undone.`,
    deleted: (name) => `“${name}” and its versions are deleted. The text is still here, unsaved.`,
    deleteCancelled: "Not deleted.", deleting: "Deleting…",
    // A Cancel of the manager's actions: what the server holds afterwards.
    cancelledNothingSent: "Cancelled before anything was sent: nothing changed.",
    cancelledHistory: "History cancelled: nothing changed.",
    cancelledPreview: "Preview cancelled: nothing changed.",
    cancelledRestore: "Restore cancelled while under way: the server has either restored that version whole or changed nothing. Open the history or load the document to see which.",
    restoredNotShown: "Cancelled before it was shown here: load the document to see it.",
    cancelledPassword: "Password change cancelled while sending: the server holds the document either as it was under the old password or all of it under the new one, never a mix. Load it with the new password to see which; the fields still hold the old one.",
    cancelledDelete: "Delete cancelled while under way: the server has either deleted the document with all its versions or nothing at all. Load it to see which; your text is still here.",
    glossManage: {
      [replies.wrongPassword]: "this name is taken, or the password is wrong. Check the password (and whether the document is end-to-end encrypted), or choose another name.",
      [replies.conflict]: "someone else saved this document meanwhile: nothing changed. Load it to see their version.",
      [replies.badRequest]: "the server did not understand the request: nothing changed. Reload the page; if it stays, tell the site's administrator.",
      [replies.noContentLength]: "the web server passed no body length: nothing changed. The site needs fixing.",
      [replies.fileError]: 'no document by this name, or the server cannot read it. Check the name (blanks and dots count as "_").',
      [replies.unknownVersion]: "this version is no longer kept (newer saves replaced it). Open the history again.",
      [replies.writeError]: "writing failed (disk full?): nothing changed. Try again later.",
    },
  },
  de: {
    title: "fsm-Dokumente", name: "Name", password: "Passwort", show: "Zeigen", hide: "Verbergen",
    rules: 'Leerzeichen, Punkte und andere Satzzeichen im Namen zählen als „_“: „a.b“, „a b“ und „a_b“ sind ein Dokument. Namen und Passwörter zählen höchstens 100 Bytes.',
    encrypt: "Ende-zu-Ende-Verschlüsselung", encryptNote: "Der Server sieht weder Ihr Passwort noch den Inhalt.",
    encryptNeedsHttps: "Ende-zu-Ende-Verschlüsselung braucht HTTPS: diese Seite läuft nicht in einem sicheren Kontext.",
    content: "Inhalt", load: "Laden", save: "Speichern", open: "Datei öffnen…", download: "Herunterladen", copyLink: "Link kopieren",
    editText: "Als Text bearbeiten", closeFile: "Datei schließen", keys: "Eingabe in einem Feld lädt; Strg+S (⌘S) speichert.",
    unsaved: "● Ungespeicherte Änderungen", savedAt: (t) => `Gespeichert ${t}`, loadedAt: (t) => `Geladen ${t}, unverändert`,
    loading: "Lädt…", saving: "Speichert…", checking: "Prüft die gespeicherte Fassung…", deriving: "Leitet den Schlüssel ab…",
    inspecting: "Sieht sich das Dokument an…", comparing: "Vergleicht mit der gespeicherten Fassung…", cancel: "Abbrechen",
    cancelledLoad: "Laden abgebrochen: hier hat sich nichts geändert.",
    cancelledBeforeSend: "Speichern abgebrochen, bevor etwas gesendet wurde: die gespeicherte Fassung ist unverändert.",
    cancelledDuringSend: "Speichern beim Senden abgebrochen: der Server hat entweder seine bisherige Fassung oder Ihre ganze, nie eine Mischung. Laden Sie das Dokument, um zu sehen, welche; Ihr Text ist noch da.",
    switchToEncrypted: "Dieses Dokument ist ohne Ende-zu-Ende-Verschlüsselung gespeichert, und der Server nimmt nur sein einfaches Passwort: es lässt sich nicht an Ort und Stelle umstellen. Nehmen Sie den Haken bei Ende-zu-Ende-Verschlüsselung weg, um es so zu speichern, oder speichern Sie es verschlüsselt unter einem neuen Namen.",
    switchToPlain: "Dieses Dokument ist Ende-zu-Ende-verschlüsselt gespeichert: setzen Sie den Haken bei Ende-zu-Ende-Verschlüsselung, um es zu speichern, oder speichern Sie es unverschlüsselt unter einem neuen Namen.",
    progress: (done, total) => `${done} von ${total}`,
    needName: "Geben Sie einen Namen ein.",
    nameTooLong: (n) => `Der Name ist ${n} Bytes lang; der Server behält nur die ersten 100. Kürzen Sie ihn.`,
    passwordTooLong: (n) => `Das Passwort ist ${n} Bytes lang; der Server behält nur die ersten 100. Kürzen Sie es oder nutzen Sie Ende-zu-Ende-Verschlüsselung (dort geht jede Länge).`,
    saved: (t) => `gespeichert um ${t}.`,
    loaded: "geladen.", loadedEncrypted: "geladen und in diesem Browser entschlüsselt.",
    loadCancelled: "Laden abgebrochen: Ihr ungespeicherter Text ist noch da.",
    saveCancelled: "Nicht gespeichert: die gespeicherte Fassung bleibt. Laden Sie Ihren Text herunter, um ihn zu behalten, und laden Sie dann das Dokument, um die andere Fassung zu sehen.",
    confirmReplace: "Der Text hier hat ungespeicherte Änderungen. Durch das geladene Dokument ersetzen?",
    confirmChanged: "Dieses Dokument wurde auf dem Server geändert, seit Sie es geladen oder gespeichert haben (anderer Tab oder andere Person). Diese Fassung mit Ihrer überschreiben?",
    confirmExists: "Ein Dokument mit diesem Namen und Passwort gibt es schon. Durch den Inhalt hier ersetzen?",
    confirmClose: "Die Datei hier hat ungespeicherte Änderungen. Trotzdem schließen?",
    confirmLineEnds: "Dieser Text hat andere Zeilenenden als \\n (oder eine Byte-Order-Mark); als Text werden sie zu \\n, und Speichern ändert die Bytes. Trotzdem als Text bearbeiten?",
    leave: "Sie haben ungespeicherte Änderungen.",
    glossSave: {
      [replies.exists]: "der Name ist vergeben, oder das Passwort ist falsch. Prüfen Sie das Passwort (und ob das Dokument Ende-zu-Ende-verschlüsselt ist) oder wählen Sie einen anderen Namen.",
      [replies.fileError]: "der Server konnte die Datei des Dokuments nicht anlegen oder schreiben: nichts wurde gespeichert. Die Website muss repariert werden (Dokumentverzeichnis nicht beschreibbar?); sagen Sie es ihrem Betreiber.",
      [replies.writeError]: "Schreiben fehlgeschlagen (Platte voll?): die gespeicherte Fassung ist unverändert. Ihr Text ist noch da; versuchen Sie es später wieder.",
      [replies.noContentLength]: "der Webserver hat keine Längenangabe übergeben: nichts wurde gespeichert. Die Website muss repariert werden.",
    },
    glossLoad: {
      [replies.wrongPassword]: "falsches Passwort. Prüfen Sie es (Feststelltaste?); die einfache und die verschlüsselte Form wurden versucht.",
      [replies.fileError]: "kein Dokument dieses Namens, oder der Server kann es nicht lesen. Prüfen Sie den Namen (Leerzeichen und Punkte zählen als „_“).",
    },
    wrongPasswordPlainOnly: "falsches Passwort. Prüfen Sie es (Feststelltaste?). Nur die einfache Form wurde versucht: ein Ende-zu-Ende-verschlüsseltes Dokument öffnet sich nur über HTTPS.",
    httpGloss: "der Webserver hat das Programm nicht ausgeführt. Die Website muss repariert werden.",
    unexpected: "unerwartete Antwort des Servers.",
    networkError: "Netzwerkfehler", networkGloss: "der Server hat nicht geantwortet. Ihr Text ist noch da; versuchen Sie es wieder.",
    pageError: "Fehler in der Seite", pageGloss: (m) => `${m}. Ihr Text ist noch da; laden Sie die Seite neu und versuchen Sie es wieder.`,
    tampered: "Nicht entschlüsselt: der gespeicherte Inhalt wurde verändert oder nicht mit diesem Passwort verschlüsselt. Nichts wurde angezeigt.",
    notEncrypted: "Nicht entschlüsselt: das Dokument ist nicht in fsms verschlüsseltem Format. Nichts wurde angezeigt.",
    version: "Nicht entschlüsselt: das Dokument nutzt ein neueres Verschlüsselungsformat. Nutzen Sie eine neuere Seite.",
    noCrypto: "Speichern mit Ende-zu-Ende-Verschlüsselung braucht HTTPS: diese Seite läuft nicht in einem sicheren Kontext.",
    fileInfo: (size, kind) => `${kind}, ${size}. Als Datei gezeigt: laden Sie sie herunter, um sie anzusehen, oder speichern Sie sie unverändert.`,
    tooBigToEdit: (limit) => `Zu groß, um es hier als Text zu bearbeiten (mehr als ${limit}; die Seite würde hängen): laden Sie es herunter, bearbeiten Sie es in einem Texteditor und holen Sie es mit „Datei öffnen…“ zurück.`,
    openingText: "Öffnet als Text…", openedText: "Als Text geöffnet.", notOpenedText: "Nicht als Text geöffnet: hier hat sich nichts geändert.",
    opened: (file) => `${file} geöffnet: speichern Sie, um es abzulegen.`,
    linkCopied: (url) => `Link kopiert (er enthält den Namen, nie das Passwort): ${url}`,
    linkShown: (url) => `Kopieren Sie diesen Link (er enthält den Namen, nie das Passwort): ${url}`,
    kinds: { text: "UTF-8-Text", binary: "Binärdaten" },
    history: "Verlauf", changePassword: "Passwort ändern", deleteDoc: "Löschen",
    conflictTitle: "Inzwischen von jemand anderem gespeichert",
    conflictNote: "Ein anderes Speichern hat dieses Dokument geändert, seit Sie es geladen oder gespeichert haben. Zeilen nur in deren Fassung sind mit − markiert, Zeilen nur in Ihrer mit +.",
    overwrite: "Mit meiner überschreiben", takeTheirs: "Deren Fassung nehmen", otherName: "Oder meine speichern als:", saveAs: "Speichern als", encryptNew: "Ende zu Ende verschlüsseln",
    historyTitle: "Frühere Fassungen", close: "Schließen", newPassword: "Neues Passwort", apply: "Ändern",
    passwordNote: "Der gespeicherte Inhalt bleibt und wird unter dem neuen Passwort neu abgelegt (verschlüsselt oder nicht). Frühere Fassungen tragen das alte Passwort und werden entfernt.",
    conflict: "Nicht gespeichert: jemand anderes hat dieses Dokument inzwischen gespeichert. Vergleichen Sie unten, dann überschreiben, deren Fassung nehmen oder Ihre unter anderem Namen speichern.",
    conflictGone: "Nicht gespeichert: das Dokument wurde inzwischen gelöscht, oder ein Dokument dieses Namens gibt es schon.",
    conflictBinary: (theirs, yours) => `Deren: ${theirs}. Ihre: ${yours}. Kein Text: kein Zeilenvergleich.`,
    tookTheirs: "Deren Fassung übernommen: die Seite zeigt jetzt die gespeicherte Fassung.",
    noVersions: "Keine früheren Fassungen: ab jetzt behält jedes Ersetzen eine.",
    versionLine: (when, sz) => `${when} · ${sz}`,
    preview: "Ansehen", restore: "Wiederherstellen",
    confirmRestore: (when) => `Die Fassung von ${when} wiederherstellen? Das aktuelle Dokument bleibt als neueste Fassung erhalten.`,
    restored: (when) => `Fassung von ${when} wiederhergestellt.`,
    versionNotText: (sz, kind) => `${kind}, ${sz}: nicht als Text gezeigt.`,
    passwordChanged: "Passwort geändert.", versionsDropped: "Frühere Fassungen wurden entfernt: sie trugen das alte Passwort.",
    confirmDelete: (name) => `Das Dokument „${name}“ und alle seine früheren Fassungen löschen? Das lässt sich nicht rückgängig machen.`,
    deleted: (name) => `„${name}“ und seine Fassungen sind gelöscht. Der Text ist noch hier, ungespeichert.`,
    deleteCancelled: "Nicht gelöscht.", deleting: "Löscht…",
    cancelledNothingSent: "Abgebrochen, bevor etwas gesendet wurde: nichts hat sich geändert.",
    cancelledHistory: "Verlauf abgebrochen: nichts hat sich geändert.",
    cancelledPreview: "Ansehen abgebrochen: nichts hat sich geändert.",
    cancelledRestore: "Wiederherstellen unterwegs abgebrochen: der Server hat die Fassung entweder ganz wiederhergestellt oder nichts geändert. Öffnen Sie den Verlauf oder laden Sie das Dokument, um zu sehen, was gilt.",
    restoredNotShown: "Abgebrochen, bevor es hier gezeigt wurde: laden Sie das Dokument, um es zu sehen.",
    cancelledPassword: "Passwortänderung beim Senden abgebrochen: der Server hat das Dokument entweder unverändert unter dem alten Passwort oder ganz unter dem neuen, nie eine Mischung. Laden Sie es mit dem neuen Passwort, um zu sehen, was gilt; in den Feldern steht noch das alte.",
    cancelledDelete: "Löschen unterwegs abgebrochen: der Server hat das Dokument entweder mit allen Fassungen gelöscht oder gar nichts. Laden Sie es, um zu sehen, was gilt; Ihr Text ist noch da.",
    glossManage: {
      [replies.wrongPassword]: "der Name ist vergeben, oder das Passwort ist falsch. Prüfen Sie das Passwort (und ob das Dokument Ende-zu-Ende-verschlüsselt ist) oder wählen Sie einen anderen Namen.",
      [replies.conflict]: "jemand anderes hat dieses Dokument inzwischen gespeichert: nichts wurde geändert. Laden Sie es, um dessen Fassung zu sehen.",
      [replies.badRequest]: "der Server hat die Anfrage nicht verstanden: nichts wurde geändert. Laden Sie die Seite neu; bleibt es so, sagen Sie es dem Betreiber.",
      [replies.noContentLength]: "der Webserver hat keine Längenangabe übergeben: nichts wurde geändert. Die Website muss repariert werden.",
      [replies.fileError]: "kein Dokument dieses Namens, oder der Server kann es nicht lesen. Prüfen Sie den Namen (Leerzeichen und Punkte zählen als „_“).",
      [replies.unknownVersion]: "diese Fassung wird nicht mehr aufbewahrt (neuere Speicherungen haben sie ersetzt). Öffnen Sie den Verlauf neu.",
      [replies.writeError]: "Schreiben fehlgeschlagen (Platte voll?): nichts wurde geändert. Versuchen Sie es später wieder.",
    },
  },
};

const lang = (navigator.languages?.length ? navigator.languages : [navigator.language ?? "en"])
  .map((l) => l.toLowerCase().slice(0, 2)).find((l) => l in texts) ?? "en";
const t = texts[lang];

function translate() {
  document.documentElement.lang = lang;
  document.title = lang === "de" ? "fsm – Dokumente" : "fsm – documents";
  for (const el of document.querySelectorAll("[data-t]")) el.textContent = t[el.dataset.t];
}

// ---------------------------------------------------------------------------
// What the page holds.

const state = {
  client: createClient(),
  busy: false,
  // The AbortController of the running action; Cancel aborts it.
  cancel: null,
  dirty: false,
  // The content when it is shown as a file, and its kind; null while the
  // text area holds it.
  file: null,
  fileKind: null,
  // The version last loaded or saved here: its store name (hex), whether it
  // is encrypted, and the bytes the server holds for it; maybe: the bytes of
  // a save cancelled while sending, which the server may hold instead.
  base: null,
  when: null, // {what: "saved" | "loaded", at: Date}
  // Whether the site has the document manager (fsm-site.json "manage").
  manage: false,
  // A save that met another's: {f, data, encrypted, keys, theirs}.
  conflict: null,
};

const hex = (b) => Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
const time = (d) => d.toLocaleTimeString(lang);
const number = new Intl.NumberFormat(lang, { maximumFractionDigits: 1 });

function size(n) {
  if (n < 1000) return `${number.format(n)} B`;
  const [value, unit] = n < 1e6 ? [n / 1e3, "kB"] : [n / 1e6, "MB"];
  return `${number.format(value)} ${unit} (${number.format(n)} B)`;
}

// The kind of a document's bytes, by its first bytes.
const signatures = [
  [[0x89, 0x50, 0x4e, 0x47], { en: "PNG image", de: "PNG-Bild", ext: "png" }],
  [[0xff, 0xd8, 0xff], { en: "JPEG image", de: "JPEG-Bild", ext: "jpg" }],
  [[0x47, 0x49, 0x46, 0x38], { en: "GIF image", de: "GIF-Bild", ext: "gif" }],
  [[0x25, 0x50, 0x44, 0x46], { en: "PDF document", de: "PDF-Dokument", ext: "pdf" }],
  [[0x50, 0x4b, 0x03, 0x04], { en: "ZIP archive", de: "ZIP-Archiv", ext: "zip" }],
  [[0x1f, 0x8b], { en: "gzip data", de: "gzip-Daten", ext: "gz" }],
];

// ---------------------------------------------------------------------------
// Work on a whole document (is it UTF-8, are two versions equal) runs in
// fsm-worker.js's worker once the bytes are big, so the page stays
// responsive; small bytes, and every job where no worker starts (a site
// without the file), run here: the jobs are the same.

const bigBytes = 256 * 1024;
const worker = { thread: null, ready: false, next: 0, pending: new Map() };

// Started with the page: it takes jobs once it says it is ready.
function startWorker() {
  let thread;
  try {
    thread = new Worker(new URL("fsm-worker.js", import.meta.url), { type: "module" });
  } catch {
    return;
  }
  thread.onmessage = ({ data }) => {
    if (data.ready) {
      worker.thread = thread;
      worker.ready = true;
      return;
    }
    const job = worker.pending.get(data.id);
    worker.pending.delete(data.id);
    if (!("error" in data)) job.resolve(data.result);
    else job.reject(data.code ? new DecryptError(data.code, data.error) : new Error(data.error));
  };
  thread.onerror = (event) => {
    event.preventDefault();
    worker.ready = false;
    thread.terminate();
    for (const job of worker.pending.values()) job.reject(new Error("the page's worker stopped"));
    worker.pending.clear();
  };
}

// Runs a job on big bytes in the worker, on small ones (or without a ready
// worker) here. moving: arrays of args the caller needs no more, whose
// buffers move to the worker rather than being copied there.
function work(job, args, moving = []) {
  const small = args.every((a) => !(a instanceof Uint8Array) || a.length < bigBytes);
  if (!worker.ready || small) return Promise.resolve().then(() => jobs[job](...args));
  return new Promise((resolve, reject) => {
    const id = ++worker.next;
    worker.pending.set(id, { resolve, reject });
    worker.thread.postMessage({ id, job, args }, moving.map((a) => a.buffer));
  });
}

// The client encrypts, decrypts and hashes through the worker too.
const crypt = {
  encrypt: (keys, data) => work("encrypt", [keys, data]),
  decrypt: (keys, data) => work("decrypt", [keys, data]),
  hash: (data) => work("hash", [data]),
};

const strictUtf8 = new TextDecoder("utf-8", { fatal: true, ignoreBOM: true });

function utf8(data) {
  try {
    return strictUtf8.decode(data);
  } catch {
    return null;
  }
}

function kindBySignature(data) {
  for (const [magic, kind] of signatures) {
    if (magic.every((b, i) => data[i] === b)) return { name: kind[lang], ext: kind.ext, text: false };
  }
  return null;
}

async function kindOf(data) {
  const known = kindBySignature(data);
  if (known) return known;
  const isText = data.length <= 64 << 20 && (await work("isUtf8", [data]));
  return isText ? { name: t.kinds.text, ext: "txt", text: true } : { name: t.kinds.binary, ext: "bin", text: false };
}

// The text area holds text with "\n" line ends only, and a NUL or a byte
// order mark would not survive it either: only bytes that come back exact
// from it go into it.
function asEditableText(data) {
  if (data.length > textLimit || data.includes(0x0d) || data.includes(0)) return null;
  const text = utf8(data);
  return text !== null && !text.startsWith("\ufeff") ? text : null;
}

function currentBytes() {
  return state.file ?? encoder.encode(content.value);
}

function showText(text) {
  state.file = null;
  state.fileKind = null;
  fileView.hidden = true;
  content.hidden = false;
  content.value = text;
}

async function showFile(data) {
  if (data.length >= bigBytes) busy(t.inspecting);
  const kind = await kindOf(data);
  state.file = data;
  state.fileKind = kind;
  const editable = kind.text && data.length <= textLimit;
  const info = t.fileInfo(size(data.length), kind.name);
  $("file-info").textContent = kind.text && !editable ? `${info} ${t.tooBigToEdit(size(textLimit))}` : info;
  $("edit-text").hidden = !editable;
  $("file-download").hidden = !kind.text || editable;
  content.hidden = true;
  content.value = "";
  fileView.hidden = false;
}

async function showContent(data) {
  const text = asEditableText(data);
  if (text === null) await showFile(data);
  else showText(text);
}

function setDirty(dirty) {
  state.dirty = dirty;
  updateDocState();
}

function updateDocState() {
  docState.className = state.dirty ? "dirty" : "";
  if (state.dirty) docState.textContent = t.unsaved;
  else if (state.when) docState.textContent = (state.when.what === "saved" ? t.savedAt : t.loadedAt)(time(state.when.at));
  else docState.textContent = "";
}

// ---------------------------------------------------------------------------
// Status: one message, replaced by each new action.

function say(kind, text, gloss) {
  status.className = kind;
  status.textContent = text;
  if (gloss) {
    const span = document.createElement("span");
    span.className = "gloss";
    span.textContent = gloss;
    status.append(" – ", span);
  }
}

function sayReply(reply, glosses) {
  const text = reply.replace(/\n$/, "");
  const gloss = glosses[reply] ?? (reply.startsWith("HTTP ") ? t.httpGloss : t.unexpected);
  say("error", text, gloss);
}

function busy(message) {
  say("busy", message);
  progress.hidden = true;
  progress.removeAttribute("value");
}

// Progress of the request's upload or download, in the status and a bar.
function onProgress(message) {
  return (done, total) => {
    if (total < 256 * 1024) return;
    progress.hidden = false;
    progress.max = total;
    progress.value = Math.min(done, total);
    say("busy", `${message} ${t.progress(size(done), size(total))}`);
  };
}

// Runs one action at a time, passing it an AbortSignal that Cancel (or
// Escape) fires. The buttons stay enabled (a disabled button would lose the
// keyboard focus); a second press while busy is ignored. On a narrow screen
// the status is kept in view (it sticks to the bottom of the window).
async function run(action) {
  if (state.busy) return;
  state.busy = true;
  state.cancel = new AbortController();
  form.setAttribute("aria-busy", "true");
  cancelButton.hidden = false;
  try {
    await action(state.cancel.signal);
  } catch (e) {
    if (e instanceof NetworkError) say("error", t.networkError, t.networkGloss);
    else say("error", t.pageError, t.pageGloss(e?.message ?? String(e)));
  } finally {
    const hadFocus = cancelButton.contains(document.activeElement);
    progress.hidden = true;
    cancelButton.hidden = true;
    state.cancel = null;
    state.busy = false;
    form.removeAttribute("aria-busy");
    if (hadFocus) status.focus();
  }
}

const cancelled = (e) => e?.name === "AbortError";

// The bytes are the same: in the worker when they are big. spent (a or b)
// is not needed afterwards: it moves to the worker.
const same = (a, b, spent) => (a.length === b.length ? work("equal", [a, b], spent ? [spent] : []) : Promise.resolve(false));

// The name and password as the server will take them, or null after
// saying what is wrong. A password of any length works when encrypted.
function fields(encrypted) {
  const name = nameField.value;
  const password = passwordField.value;
  const nameBytes = encoder.encode(name).length;
  const passwordBytes = encoder.encode(password).length;
  let problem = null;
  if (name === "") problem = [t.needName, nameField];
  else if (nameBytes > lineLimit) problem = [t.nameTooLong(nameBytes), nameField];
  else if (!encrypted && passwordBytes > lineLimit) problem = [t.passwordTooLong(passwordBytes), passwordField];
  nameField.removeAttribute("aria-invalid");
  passwordField.removeAttribute("aria-invalid");
  if (!problem) return { name, password, store: hex(storeName(name)) };
  say("error", problem[0]);
  problem[1].setAttribute("aria-invalid", "true");
  problem[1].focus();
  return null;
}

async function load(signal) {
  const canDecrypt = encryptionAvailable();
  const long = encoder.encode(passwordField.value).length > lineLimit;
  const f = fields(long && canDecrypt);
  if (!f) return;
  busy(t.loading);
  const mode = long ? true : canDecrypt ? "auto" : false;
  let r;
  try {
    r = await state.client.loadDocument(f.name, f.password, { encrypted: mode, onProgress: onProgress(t.loading), signal });
  } catch (e) {
    if (cancelled(e)) return say("info", t.cancelledLoad);
    throw e;
  }
  // Cancel pressed as the reply arrived (or while it was decrypted) counts.
  if (signal.aborted) return say("info", t.cancelledLoad);
  if (r.problem) return say("error", r.problem === "version" ? t.version : r.problem === "tampered" ? t.tampered : t.notEncrypted);
  // Outside a secure context only the plain form can be tried.
  const glosses = canDecrypt ? t.glossLoad : { ...t.glossLoad, [replies.wrongPassword]: t.wrongPasswordPlainOnly };
  if (!r.ok) return sayReply(r.reply, glosses);
  if (state.dirty && !confirm(t.confirmReplace)) return say("info", t.loadCancelled);
  await showContent(r.content);
  encrypt.checked = r.encrypted;
  state.base = { store: f.store, encrypted: r.encrypted, stored: r.stored, maybe: null };
  state.when = { what: "loaded", at: new Date() };
  setDirty(false);
  say("ok", "OK", r.encrypted ? t.loadedEncrypted : t.loaded);
}

async function save(signal) {
  const encrypted = encrypt.checked;
  if (encrypted && !encryptionAvailable()) return say("error", t.noCrypto);
  const f = fields(encrypted);
  if (!f) return;
  const data = currentBytes();
  const base = state.base;
  const known = base && base.store === f.store && base.encrypted === encrypted;
  let sending = false;
  let r;
  try {
    let keys = null;
    if (encrypted) {
      busy(t.deriving);
      keys = await deriveKeys(f.name, f.password);
    }
    // With the manager the server itself refuses to overwrite another's save.
    if (state.manage) {
      sending = true;
      return await saveIfUnchanged(f, data, encrypted, keys, signal);
    }
    // Without it, look first at what the server holds under this name and
    // password: a version other than the one loaded or saved here (another
    // tab, another person) is only overwritten when the user says so.
    busy(t.checking);
    const now = await state.client.loadDocument(f.name, keys ? keys.authPassword : f.password,
      { onProgress: onProgress(t.checking), signal });
    if (now.ok) {
      if (now.stored.length >= bigBytes) busy(t.comparing);
      // The stored version is only compared: the last comparison takes it.
      const unchanged = known
        ? (base.maybe !== null && (await same(now.stored, base.maybe))) || (await same(now.stored, base.stored, now.stored))
        : !encrypted && (await same(now.stored, data, now.stored));
      if (signal.aborted) return say("info", t.cancelledBeforeSend);
      if (!unchanged && !confirm(known ? t.confirmChanged : t.confirmExists)) return say("info", t.saveCancelled);
    } else if (now.reply === replies.wrongPassword && base && base.store === f.store && base.encrypted !== encrypted) {
      // The document is stored in the other form: the server takes only the
      // password it holds, so the save could only be refused.
      return say("error", encrypted ? t.switchToEncrypted : t.switchToPlain);
    }
    busy(t.saving);
    sending = true;
    r = await state.client.saveDocument(f.name, f.password, data,
      { encrypted, keys, onProgress: onProgress(t.saving), signal });
  } catch (e) {
    if (!cancelled(e)) throw e;
    if (!sending || e.sent === "none") return say("info", t.cancelledBeforeSend);
    // The server holds the old version or all of this one.
    if (base && known && !encrypted) base.maybe = data;
    return say("info", t.cancelledDuringSend);
  }
  if (!r.ok) return sayReply(r.reply, t.glossSave);
  state.base = { store: f.store, encrypted, stored: r.stored, maybe: null };
  state.when = { what: "saved", at: new Date() };
  setDirty(false);
  say("ok", "OK", t.saved(time(state.when.at)));
}

// ---------------------------------------------------------------------------
// With the document manager: saves that never overwrite another's unasked,
// the conflict view, history, password change and delete.

// Marks what the page now holds as saved under f.
function savedAs(f, encrypted, stored) {
  state.base = { store: f.store, encrypted, stored, maybe: null };
  state.when = { what: "saved", at: new Date() };
  setDirty(false);
  say("ok", "OK", t.saved(time(state.when.at)));
}

// Whether the document under f is end-to-end encrypted, as far as the page knows.
function docEncrypted(f) {
  return state.base && state.base.store === f.store ? state.base.encrypted : encrypt.checked;
}

// A save-if on the version last loaded or saved here (or on a free name):
// another save between gives the conflict view, never a silent overwrite.
async function saveIfUnchanged(f, data, encrypted, keys, signal) {
  const base = state.base;
  const seen = base && base.store === f.store && base.encrypted === encrypted ? base.stored : null;
  busy(t.saving);
  const r = await state.client.saveIf(f.name, f.password, data, seen,
    { encrypted, keys, onProgress: onProgress(t.saving), signal });
  if (r.conflict) return showConflict(f, data, encrypted, keys);
  if (!r.ok) return sayReply(r.reply, t.glossManage);
  savedAs(f, encrypted, r.stored);
}

// The lines of a and b as [mark, line]: "−" only in a, "+" only in b, " " in
// both (a longest common subsequence; for texts of some thousand lines each
// a whole-text view instead).
function lineDiff(a, b) {
  const x = a.split("\n");
  const y = b.split("\n");
  if (x.length * y.length > 4e6) return [...x.map((l) => ["−", l]), ...y.map((l) => ["+", l])];
  const n = x.length;
  const m = y.length;
  const common = Array.from({ length: n + 1 }, () => new Uint32Array(m + 1));
  for (let i = n - 1; i >= 0; i--) {
    for (let j = m - 1; j >= 0; j--) {
      common[i][j] = x[i] === y[j] ? common[i + 1][j + 1] + 1 : Math.max(common[i + 1][j], common[i][j + 1]);
    }
  }
  const out = [];
  let i = 0;
  let j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && x[i] === y[j]) out.push([" ", x[i++]]), j++;
    else if (i < n && (j === m || common[i + 1][j] >= common[i][j + 1])) out.push(["−", x[i++]]);
    else out.push(["+", y[j++]]);
  }
  return out;
}

function showDiff(theirs, yours) {
  const view = $("diff");
  view.replaceChildren();
  const a = asEditableText(theirs);
  const b = asEditableText(yours);
  if (a === null || b === null) {
    view.textContent = t.conflictBinary(size(theirs.length), size(yours.length));
    return;
  }
  for (const [mark, text] of lineDiff(a, b)) {
    const span = document.createElement("span");
    span.className = mark === "−" ? "del" : mark === "+" ? "add" : "same";
    span.textContent = `${mark} ${text}\n`;
    view.append(span);
  }
}

// Loads what the other save stored and shows it beside the page's text.
async function showConflict(f, data, encrypted, keys) {
  const theirs = await state.client.loadDocument(f.name, f.password, { encrypted, keys });
  state.conflict = { f, data, encrypted, keys, theirs: theirs.ok ? theirs : null };
  showDiff(theirs.ok ? theirs.content : new Uint8Array(0), data);
  $("conflict-overwrite").hidden = !theirs.ok;
  $("conflict-theirs").hidden = !theirs.ok;
  $("conflict-name").value = "";
  $("conflict").hidden = false;
  say("error", theirs.ok ? t.conflict : t.conflictGone);
}

function closeConflict() {
  state.conflict = null;
  $("conflict").hidden = true;
}

// The user's answer to a conflict: overwrite theirs, take theirs, or save
// the page's text under another name.
async function resolveConflict(choice, signal) {
  const c = state.conflict;
  if (!c) return;
  if (choice === "theirs") {
    showContent(c.theirs.content);
    state.base = { store: c.f.store, encrypted: c.encrypted, stored: c.theirs.stored, maybe: null };
    state.when = { what: "loaded", at: new Date() };
    setDirty(false);
    closeConflict();
    return say("ok", t.tookTheirs);
  }
  let f = c.f;
  let seen = c.theirs?.stored ?? null;
  if (choice === "other-name") {
    nameField.value = $("conflict-name").value;
    f = fields(c.encrypted);
    if (!f) return;
    seen = null;
  }
  busy(t.saving);
  const keys = f.store === c.f.store ? c.keys : c.encrypted ? await deriveKeys(f.name, f.password) : null;
  const r = await cancellable((s) => state.client.saveIf(f.name, f.password, c.data, seen,
    { encrypted: c.encrypted, keys, onProgress: onProgress(t.saving), signal: s }), signal, t.cancelledDuringSend);
  if (!r) return;
  if (r.conflict) return showConflict(f, c.data, c.encrypted, keys);
  if (!r.ok) return sayReply(r.reply, t.glossManage);
  closeConflict();
  savedAs(f, c.encrypted, r.stored);
}

// The server's password and keys for a manager action on the document named
// now; null after saying why not (a Cancel while the key was derived among it).
async function managerFields(signal) {
  const f = fields(true);
  if (!f) return null;
  const encrypted = docEncrypted(f);
  const bytes = encoder.encode(f.password).length;
  if (!encrypted && bytes > lineLimit) return say("error", t.passwordTooLong(bytes)), null;
  if (encrypted) busy(t.deriving);
  const keys = encrypted ? await deriveKeys(f.name, f.password) : null;
  if (signal.aborted) return say("info", t.cancelledNothingSent), null;
  return { f, options: { encrypted, keys } };
}

// Runs one manager request with the action's signal. A Cancel gives null
// after saying what the server holds: nothing changed when nothing was
// sent, otherwise during (a read changed nothing; a change was done whole
// or not at all).
async function cancellable(request, signal, during) {
  try {
    return await request(signal);
  } catch (e) {
    if (!cancelled(e)) throw e;
    say("info", e.sent === "none" ? t.cancelledNothingSent : during);
    return null;
  }
}

async function showHistory(signal) {
  const m = await managerFields(signal);
  if (!m) return;
  busy(t.loading);
  const r = await cancellable((s) => state.client.listVersions(m.f.name, m.f.password, { ...m.options, signal: s }),
    signal, t.cancelledHistory);
  if (!r) return;
  if (!r.ok) return sayReply(r.reply, t.glossManage);
  const list = $("versions");
  list.replaceChildren();
  for (const v of r.versions) {
    const item = document.createElement("li");
    const when = v.time.toLocaleString(lang);
    item.append(t.versionLine(when, size(v.size)));
    for (const [label, action] of [[t.preview, previewVersion], [t.restore, restoreVersion]]) {
      const button = document.createElement("button");
      button.type = "button";
      button.className = "secondary";
      button.textContent = label;
      button.addEventListener("click", () => run((s) => action(m, v.id, when, s)));
      item.append(button);
    }
    list.append(item);
  }
  $("version-preview").hidden = true;
  $("history-panel").hidden = false;
  say("info", r.versions.length ? t.historyTitle : t.noVersions);
}

async function previewVersion(m, id, when, signal) {
  busy(t.loading);
  const r = await cancellable((s) => state.client.loadVersion(m.f.name, m.f.password, id,
    { ...m.options, onProgress: onProgress(t.loading), signal: s }), signal, t.cancelledPreview);
  if (!r) return;
  if (!r.ok) return sayReply(r.reply, t.glossManage);
  const view = $("version-preview");
  const text = asEditableText(r.content);
  view.textContent = text ?? t.versionNotText(size(r.content.length), (await kindOf(r.content)).name);
  view.hidden = false;
  say("info", t.versionLine(id, size(r.content.length)));
}

async function restoreVersion(m, id, when, signal) {
  if (!confirm(t.confirmRestore(when))) return;
  busy(t.saving);
  const r = await cancellable((s) => state.client.restoreVersion(m.f.name, m.f.password, id, { ...m.options, signal: s }),
    signal, t.cancelledRestore);
  if (!r) return;
  if (!r.ok) return sayReply(r.reply, t.glossManage);
  $("history-panel").hidden = true;
  // Restored: a Cancel now only stops showing it here.
  busy(t.loading);
  let now;
  try {
    now = await state.client.loadDocument(m.f.name, m.f.password, { ...m.options, onProgress: onProgress(t.loading), signal });
  } catch (e) {
    if (!cancelled(e)) throw e;
    return say("ok", "OK", `${t.restored(when)} ${t.restoredNotShown}`);
  }
  if (now.ok && (!state.dirty || confirm(t.confirmReplace))) {
    await showContent(now.content);
    state.base = { store: m.f.store, encrypted: m.options.encrypted, stored: now.stored, maybe: null };
    state.when = { what: "loaded", at: new Date() };
    setDirty(false);
  }
  say("ok", "OK", t.restored(when));
}

function openPasswordPanel() {
  $("new-password").value = "";
  $("new-encrypt").checked = encrypt.checked;
  $("new-encrypt").disabled = !encryptionAvailable();
  $("password-panel").hidden = false;
  $("new-password").focus();
}

// New password (and encryption on or off) for the stored content, in one
// replace; the page's own unsaved text stays as it is.
async function changePassword(signal) {
  const m = await managerFields(signal);
  if (!m) return;
  const newPassword = $("new-password").value;
  const newEncrypted = $("new-encrypt").checked;
  const bytes = encoder.encode(newPassword).length;
  if (!newEncrypted && bytes > lineLimit) return say("error", t.passwordTooLong(bytes));
  busy(t.loading);
  // Only a load so far: a Cancel of it changed nothing.
  const now = await cancellable((s) => state.client.loadDocument(m.f.name, m.f.password,
    { ...m.options, onProgress: onProgress(t.loading), signal: s }), signal, t.cancelledNothingSent);
  if (!now) return;
  if (!now.ok) return sayReply(now.reply, t.glossManage);
  busy(t.saving);
  const r = await cancellable((s) => state.client.replaceDocument(m.f.name, m.f.password, newPassword, now.content,
    { ...m.options, newEncrypted, onProgress: onProgress(t.saving), signal: s }), signal, t.cancelledPassword);
  if (!r) return;
  if (!r.ok) return sayReply(r.reply, t.glossManage);
  passwordField.value = newPassword;
  encrypt.checked = newEncrypted;
  if (!state.dirty) state.base = { store: m.f.store, encrypted: newEncrypted, stored: r.stored, maybe: null };
  else state.base = null;
  $("password-panel").hidden = true;
  say("ok", "OK", r.versionsDropped ? `${t.passwordChanged} ${t.versionsDropped}` : t.passwordChanged);
}

async function deleteCurrent(signal) {
  const m = await managerFields(signal);
  if (!m) return;
  if (!confirm(t.confirmDelete(m.f.name))) return say("info", t.deleteCancelled);
  busy(t.deleting);
  const r = await cancellable((s) => state.client.deleteDocument(m.f.name, m.f.password, { ...m.options, signal: s }),
    signal, t.cancelledDelete);
  if (!r) return;
  if (!r.ok) return sayReply(r.reply, t.glossManage);
  state.base = null;
  state.when = null;
  setDirty(currentBytes().length > 0);
  say("ok", "OK", t.deleted(m.f.name));
}

function wireManager() {
  $("conflict-overwrite").addEventListener("click", () => run((s) => resolveConflict("overwrite", s)));
  $("conflict-theirs").addEventListener("click", () => run(() => resolveConflict("theirs")));
  $("conflict-save-as").addEventListener("click", () => run((s) => resolveConflict("other-name", s)));
  $("history").addEventListener("click", () => run(showHistory));
  $("history-close").addEventListener("click", () => { $("history-panel").hidden = true; });
  $("change-password").addEventListener("click", openPasswordPanel);
  $("password-apply").addEventListener("click", () => run(changePassword));
  $("password-cancel").addEventListener("click", () => { $("password-panel").hidden = true; });
  $("delete").addEventListener("click", () => run(deleteCurrent));
}

// The file shown, as text in the text area: decoded and checked in the
// worker; asks first when the text area would change its bytes.
async function editAsText(signal) {
  const data = state.file;
  if (!data || data.length > textLimit) return;
  busy(t.openingText);
  const { text, exact } = await work("asText", [data]);
  if (signal.aborted || state.file !== data) return say("info", t.notOpenedText);
  if (text === null || (!exact && !confirm(t.confirmLineEnds))) return say("info", t.notOpenedText);
  // The status shows before the text area lays the text out, and the page
  // is busy until it has.
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  await frame();
  showText(text);
  await frame();
  if (!exact) setDirty(true);
  say("info", t.openedText);
}

async function openFile(file) {
  const data = new Uint8Array(await file.arrayBuffer());
  if (state.dirty && !confirm(t.confirmReplace)) return say("info", t.loadCancelled);
  await showContent(data);
  setDirty(true);
  say("info", t.opened(file.name));
}

function download() {
  const data = currentBytes();
  const name = nameField.value.trim() || "document";
  const ext = state.fileKind?.ext ?? kindBySignature(data)?.ext ?? "txt";
  const a = document.createElement("a");
  a.href = URL.createObjectURL(new Blob([data], { type: "application/octet-stream" }));
  a.download = /\.[A-Za-z0-9]{1,5}$/.test(name) ? name : `${name}.${ext}`;
  a.rel = "noopener";
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 60000);
}

// A link to the document carries only its name, in the fragment: the
// fragment never leaves the browser, and no password is ever in it.
async function copyLink() {
  if (!fields(true)) return;
  const url = `${location.origin}${location.pathname}#${new URLSearchParams({ name: nameField.value })}`;
  try {
    await navigator.clipboard.writeText(url);
    say("ok", t.linkCopied(url));
  } catch {
    say("info", t.linkShown(url));
  }
}

function nameFromLink() {
  const name = new URLSearchParams(location.hash.slice(1)).get("name");
  if (name === null) return;
  nameField.value = name.replace(/\n/g, "");
  passwordField.focus();
}

// The program URLs come from fsm-site.json at the site root; without one
// (absent, refused, unreadable) the defaults hold. Only same-origin URLs
// are taken: the requests carry passwords.
async function siteUrls() {
  const where = new URL("fsm-site.json", location.href);
  try {
    const response = await fetch(where, { cache: "no-store", signal: AbortSignal.timeout(5000) });
    if (!response.ok) return defaultUrls;
    const site = await response.json();
    const pick = (value, fallback) => {
      if (typeof value !== "string") return fallback;
      const url = new URL(value, where);
      return url.origin === location.origin ? url.pathname : fallback;
    };
    const urls = { saveUrl: pick(site.save, defaultUrls.saveUrl), loadUrl: pick(site.load, defaultUrls.loadUrl) };
    const manageUrl = pick(site.manage, null);
    return manageUrl ? { ...urls, manageUrl } : urls;
  } catch {
    return defaultUrls;
  }
}

function wire() {
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    run(event.submitter?.value === "save" ? save : load);
  });
  document.addEventListener("keydown", (event) => {
    if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === "s") {
      event.preventDefault();
      run(save);
    }
  });
  content.addEventListener("input", () => setDirty(true));
  $("show-password").addEventListener("click", (event) => {
    const shown = passwordField.type === "password";
    passwordField.type = shown ? "text" : "password";
    event.currentTarget.setAttribute("aria-pressed", String(shown));
    event.currentTarget.textContent = shown ? t.hide : t.show;
  });
  $("open").addEventListener("click", () => fileInput.click());
  fileInput.addEventListener("change", () => {
    const file = fileInput.files?.[0];
    fileInput.value = "";
    if (file) run(() => openFile(file));
  });
  $("download").addEventListener("click", download);
  wireManager();
  cancelButton.addEventListener("click", () => state.cancel?.abort());
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && state.cancel) state.cancel.abort();
  });
  $("copy-link").addEventListener("click", () => run(copyLink));
  $("edit-text").addEventListener("click", () => run(editAsText));
  $("file-download").addEventListener("click", download);
  $("close-file").addEventListener("click", () => {
    if (state.dirty && !confirm(t.confirmClose)) return;
    showText("");
    setDirty(false);
  });
  // Passwords that leave the page's memory: a shown password is hidden again
  // before the page goes into the back/forward cache or is left.
  window.addEventListener("pagehide", () => {
    passwordField.type = "password";
  });
  window.addEventListener("beforeunload", (event) => {
    if (!state.dirty) return;
    event.preventDefault();
    event.returnValue = t.leave;
  });
  window.addEventListener("hashchange", nameFromLink);
}

async function start() {
  translate();
  startWorker();
  if (!encryptionAvailable()) {
    encrypt.disabled = true;
    $("encrypt-note").textContent = t.encryptNeedsHttps;
  }
  wire();
  const urls = await siteUrls();
  state.client = createClient({ ...urls, crypt });
  state.manage = !!urls.manageUrl;
  $("manage-actions").hidden = !state.manage;
  $("needs-js").hidden = true;
  controls.disabled = false;
  nameFromLink();
  document.documentElement.dataset.ready = "true";
}

start();
