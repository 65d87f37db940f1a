import { HoverCard, Portal, QrCode } from "@chakra-ui/react";
import { ArrowUpRight, Mail, MessageCircle, MessagesSquare } from "lucide-react";
import { useI18n } from "../../api";
import { RippleCard } from "../../controls";
import { contactLinks } from "@velkora/web-core/api/contactLinks";

/**
 * The Contact Us card: support e-mail, the community chat and the chat group's QR code, each when
 * the build names it; without any of them the card is not drawn.
 */
export function ContactCard() {
  const { t } = useI18n();
  const links = contactLinks();
  if (links.email === null && links.discord === null && links.wechat === null) return null;
  return (
    <RippleCard className="settings-card" data-card="contact">
      <h2 className="settings-card-title">{t("settings.contact.title")}</h2>
      <div className="settings-section">
        <p className="settings-description">{t("settings.contact.description")}</p>
        <div className="contact-list">
          {links.email !== null ? (
            <a className="contact-entry" href={`mailto:${links.email}`} data-contact="email">
              <span className="contact-icon">
                <Mail size={20} />
              </span>
              <span className="contact-text">
                <span className="contact-label">{t("settings.contact.email")}</span>
                <span className="contact-value">{links.email}</span>
              </span>
            </a>
          ) : null}
          {links.discord !== null ? (
            <a
              className="contact-entry"
              href={links.discord}
              target="_blank"
              rel="noopener noreferrer"
              referrerPolicy="no-referrer"
              data-contact="discord"
            >
              <span className="contact-icon">
                <MessagesSquare size={20} />
              </span>
              <span className="contact-text">
                <span className="contact-label">Discord</span>
                <span className="contact-value">{t("settings.contact.discordJoin")}</span>
              </span>
              <ArrowUpRight size={16} className="contact-arrow" />
            </a>
          ) : null}
          {links.wechat !== null ? (
            <HoverCard.Root openDelay={120} closeDelay={120} positioning={{ placement: "top" }} lazyMount unmountOnExit>
              <HoverCard.Trigger asChild>
                <button type="button" className="contact-entry" data-contact="wechat">
                  <span className="contact-icon">
                    <MessageCircle size={20} />
                  </span>
                  <span className="contact-text">
                    <span className="contact-label">{t("settings.contact.wechat")}</span>
                    <span className="contact-value">{t("settings.contact.wechatHover")}</span>
                  </span>
                </button>
              </HoverCard.Trigger>
              <Portal>
                <HoverCard.Positioner>
                  <HoverCard.Content className="contact-qr-card">
                    <HoverCard.Arrow className="contact-qr-arrow">
                      <HoverCard.ArrowTip />
                    </HoverCard.Arrow>
                    <div className="contact-qr-plate">
                      <QrCode.Root value={links.wechat} encoding={{ ecc: "M" }} className="contact-qr">
                        <QrCode.Frame>
                          <QrCode.Pattern />
                        </QrCode.Frame>
                      </QrCode.Root>
                    </div>
                    <span className="contact-qr-hint">{t("settings.contact.wechatScanHint")}</span>
                  </HoverCard.Content>
                </HoverCard.Positioner>
              </Portal>
            </HoverCard.Root>
          ) : null}
        </div>
      </div>
    </RippleCard>
  );
}
