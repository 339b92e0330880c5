/*
 * Looks up the chat screens' texts in tables compiled into the program. Most functions hold one
 * Row and pass it to pick(), which uses the language's enumeration number as the index;
 * engineStatusText() first chooses among three rows by status, and quickPrompts() builds a list
 * from a two-level table instead. The per-language tables must keep AppLanguage's order: moving an
 * entry would show one language's text to users of another, and the compiler would not notice. The
 * tables are constant and each call makes new strings, so calls share no changing state.
 */
#include "i18n/chatstrings.h"

#include <array>

namespace ChatStrings {

namespace {

using Row = std::array<const char16_t*, 7>;

// A Row is a plain array of pointers, so the number of texts is only half checked: an eighth is a
// compile error, but a missing one leaves a null pointer at the end, for which QString::fromUtf16
// gives an empty string. A comma left out between two texts does the same, as adjacent literals
// join and the later languages move up one place.
QString pick(const Row& row, AppLanguage language)
{
    // Without a length, fromUtf16 reads up to the terminating zero and copies the text; the index
    // is not range-checked, so the value must be one of the seven enumerators.
    return QString::fromUtf16(row[size_t(language.value())]);
}

} // namespace

QString engineStatusText(AppLanguage language, EngineStatus status)
{
    static constexpr Row loading { u"Loading model…", u"Cargando modelo…", u"Carregando modelo…",
        u"Chargement du modèle…", u"Caricamento del modello…", u"Modell wird geladen…",
        u"Model yükleniyor…" };
    static constexpr Row ready { u"Offline Mode", u"Modo sin conexión", u"Modo offline", u"Mode hors ligne",
        u"Modalità offline", u"Offline-Modus", u"Çevrimdışı Mod" };
    static constexpr Row unavailable { u"Model unavailable", u"Modelo no disponible", u"Modelo indisponível",
        u"Modèle indisponible", u"Modello non disponibile", u"Modell nicht verfügbar",
        u"Model kullanılamıyor" };
    // Status picks the row and language the entry: ready with german takes index 5 of the second
    // row, "Offline-Modus".
    switch (status) {
    case EngineStatus::loading:
        return pick(loading, language);
    case EngineStatus::ready:
        return pick(ready, language);
    case EngineStatus::unavailable:
        return pick(unavailable, language);
    }
    // Reached only by a status outside the enumeration, which is then shown as loading rather than
    // as an empty line.
    return pick(loading, language);
}

QString modelErrorMessage(AppLanguage language)
{
    static constexpr Row row { u"Couldn't load the model — check your connection.",
        u"No se pudo cargar el modelo — revisa tu conexión.",
        u"Não foi possível carregar o modelo — verifique sua conexão.",
        u"Impossible de charger le modèle — vérifiez votre connexion.",
        u"Impossibile caricare il modello — controlla la connessione.",
        u"Modell konnte nicht geladen werden — prüfe deine Verbindung.",
        u"Model yüklenemedi — bağlantını kontrol et." };
    return pick(row, language);
}

QString retryLabel(AppLanguage language)
{
    static constexpr Row row { u"Retry", u"Reintentar", u"Tentar de novo", u"Réessayer", u"Riprova",
        u"Erneut versuchen", u"Tekrar dene" };
    return pick(row, language);
}

QString updateLabel(AppLanguage language)
{
    static constexpr Row row { u"Update", u"Actualizar", u"Atualizar", u"Mettre à jour", u"Aggiorna",
        u"Aktualisieren", u"Güncelle" };
    return pick(row, language);
}

// French addresses the user as "vous", while Spanish, Italian, German and Turkish use the familiar
// form and Portuguese "você"; the other tables keep to the same forms of address, so new texts
// should too.
QString greeting(AppLanguage language)
{
    static constexpr Row row { u"Peace be with you. How can I help you today?",
        u"La paz sea contigo. ¿En qué puedo ayudarte hoy?",
        u"A paz esteja com você. Como posso ajudar você hoje?",
        u"Que la paix soit avec vous. Comment puis-je vous aider aujourd’hui ?",
        u"La pace sia con te. Come posso aiutarti oggi?",
        u"Friede sei mit dir. Wie kann ich dir heute helfen?",
        u"Selam sana. Bugün sana nasıl yardımcı olabilirim?" };
    return pick(row, language);
}

// These seven texts equal the loading row of engineStatusText() but are a separate copy, so a
// change of wording has to be made in both places.
QString loadingTitle(AppLanguage language)
{
    static constexpr Row row { u"Loading model…", u"Cargando modelo…", u"Carregando modelo…",
        u"Chargement du modèle…", u"Caricamento del modello…", u"Modell wird geladen…",
        u"Model yükleniyor…" };
    return pick(row, language);
}

// The preprocessor keeps just one of the two tables, so a build on one platform does not compile
// the other; change both together. Replacing only the noun is not enough, because Turkish attaches
// its endings to it: "Mac’inde" but "bilgisayarında".
QString privacyNote(AppLanguage language)
{
    // The machine is named as users of the platform call it: "Mac" there, "computer" elsewhere.
#ifdef Q_OS_MACOS
    static constexpr Row row { u"Everything runs privately on your Mac.",
        u"Todo funciona de forma privada en tu Mac.", u"Tudo funciona de forma privada no seu Mac.",
        u"Tout fonctionne en privé sur votre Mac.", u"Tutto funziona in privato sul tuo Mac.",
        u"Alles läuft privat auf deinem Mac.", u"Her şey gizlice senin Mac’inde çalışır." };
#else
    static constexpr Row row { u"Everything runs privately on your computer.",
        u"Todo funciona de forma privada en tu ordenador.",
        u"Tudo funciona de forma privada no seu computador.",
        u"Tout fonctionne en privé sur votre ordinateur.", u"Tutto funziona in privato sul tuo computer.",
        u"Alles läuft privat auf deinem Computer.", u"Her şey gizlice senin bilgisayarında çalışır." };
#endif
    return pick(row, language);
}

QString inputPlaceholder(AppLanguage language)
{
    static constexpr Row row { u"Ask about scripture…", u"Pregunta sobre las Escrituras…",
        u"Pergunte sobre as Escrituras…", u"Posez une question sur les Écritures…",
        u"Chiedi sulle Scritture…", u"Frag nach der Heiligen Schrift…", u"Kutsal Yazılar hakkında sor…" };
    return pick(row, language);
}

QString beginLabel(AppLanguage language)
{
    static constexpr Row row { u"Begin", u"Comenzar", u"Começar", u"Commencer", u"Inizia", u"Beginnen",
        u"Başla" };
    return pick(row, language);
}

QList<QuickPrompt> quickPrompts(AppLanguage language)
{
    // Symbols are matched to labels by position alone, so the four pairs in each row must keep the
    // same order: reordering one language would put the dove beside the wrong label.
    static constexpr std::array<const char16_t*, 4> symbols { u"hands.and.sparkles.fill", u"dove.fill",
        u"sun.max.fill", u"heart.fill" };
    // Per language: label 1, prompt 1, … label 4, prompt 4.
    static constexpr std::array<std::array<const char16_t*, 8>, 7> rows { {
        { u"Pray", u"Please give me a short, comforting prayer for this moment.", u"Find Peace",
            u"Share a few Bible verses to calm my anxiety, with a gentle word of encouragement.", u"Morning",
            u"Give me an uplifting morning verse and a one-line reflection to start my day.", u"Gratitude",
            u"Help me write a short prayer of gratitude." },
        { u"Orar", u"Por favor, dame una oración breve y reconfortante para este momento.", u"Hallar paz",
            u"Comparte algunos versículos para calmar mi ansiedad, con una palabra de aliento.", u"Mañana",
            u"Dame un versículo matutino alentador y una breve reflexión para comenzar el día.", u"Gratitud",
            u"Ayúdame a escribir una breve oración de gratitud." },
        { u"Orar", u"Por favor, dê-me uma oração curta e reconfortante para este momento.", u"Encontrar paz",
            u"Compartilhe alguns versículos para acalmar minha ansiedade, com uma palavra de encorajamento.",
            u"Manhã", u"Dê-me um versículo matinal encorajador e uma breve reflexão para começar o dia.",
            u"Gratidão", u"Ajude-me a escrever uma curta oração de gratidão." },
        { u"Prier", u"Donnez-moi une courte prière réconfortante pour ce moment.", u"Trouver la paix",
            u"Partagez quelques versets pour apaiser mon anxiété, avec un mot d’encouragement.", u"Matin",
            u"Donnez-moi un verset matinal encourageant et une courte réflexion pour commencer la journée.",
            u"Gratitude", u"Aidez-moi à écrire une courte prière de gratitude." },
        { u"Pregare", u"Dammi una breve preghiera di conforto per questo momento.", u"Trovare pace",
            u"Condividi alcuni versetti per calmare la mia ansia, con una parola di incoraggiamento.",
            u"Mattino",
            u"Dammi un versetto mattutino incoraggiante e una breve riflessione per iniziare la giornata.",
            u"Gratitudine", u"Aiutami a scrivere una breve preghiera di gratitudine." },
        { u"Beten", u"Bitte gib mir ein kurzes, tröstliches Gebet für diesen Moment.", u"Frieden finden",
            u"Teile einige Bibelverse, um meine Angst zu beruhigen, mit einem Wort der Ermutigung.",
            u"Morgen", u"Gib mir einen ermutigenden Morgenvers und eine kurze Reflexion für den Tag.",
            u"Dankbarkeit", u"Hilf mir, ein kurzes Dankgebet zu schreiben." },
        { u"Dua Et", u"Bu an için bana kısa ve teselli edici bir dua ver.", u"Huzur Bul",
            u"Kaygımı yatıştıracak birkaç ayet ve nazik bir cesaret sözü paylaş.", u"Sabah",
            u"Güne başlamak için cesaret veren bir sabah ayeti ve tek satırlık bir düşünce ver.", u"Şükran",
            u"Kısa bir şükran duası yazmama yardım et." },
    } };
    const auto& row = rows[size_t(language.value())];
    QList<QuickPrompt> prompts;
    // Chip i takes texts 2i and 2i + 1. For Italian and i = 2 that is row[4], "Mattino", and
    // row[5], its prompt, with symbols[2]; the last pass, i = 3, reads 6 and 7, the end of the
    // eight.
    for (size_t i = 0; i < symbols.size(); ++i)
        prompts.append({ QString::fromUtf16(symbols[i]), QString::fromUtf16(row[2 * i]),
            QString::fromUtf16(row[2 * i + 1]) });
    return prompts;
}

} // namespace ChatStrings
